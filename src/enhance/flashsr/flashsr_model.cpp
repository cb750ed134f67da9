/*
 * Turns 16 kHz mono samples into 48 kHz output with either the host engine or the ggml graph,
 * chosen per call from the backend kind and an environment switch. Both are built lazily on first
 * use: the engine is then reused for every later call, while the graph is rebuilt whenever the
 * input length changes. Inputs up to the single-pass limit run once; longer ones are cut into
 * overlapping windows whose outputs are cross-faded. Every result is checked for non-finite
 * samples and scaled to a fixed peak before it is returned.
 */
#include "enhance/flashsr/flashsr_model.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "assets/tensor_source_factory.h"
#include "audio/finite_samples.h"

namespace engine::enhance {
namespace {

constexpr char kWeightFile[] = "flashsr.safetensors";
constexpr char kEngineSwitch[] = "KORVEL_FLASHSR_DSP";
// Per window, 64000 input samples give 192000 output samples, and a hop of 48000 gives 144000, so
// neighbouring windows overlap by 192000 - 144000 = 48000 output samples, the fade length.
constexpr std::int64_t kWindowOutput = 3 * kFlashSrWindow;
constexpr std::int64_t kHopOutput = 3 * kFlashSrHop;
constexpr std::int64_t kFadeOutput = 48000;
// With this denominator the weights sum to exactly 1 across an overlap: at overlap offset j the
// incoming window weighs (j + 1) / 48001 and the outgoing one (48000 - j) / 48001.
constexpr float kFadeDenominator = 48001.0f;

}  // namespace

FlashSrModel::FlashSrModel(std::shared_ptr<FlashSrWeights> weights) : weights_(std::move(weights)) {
    if (weights_ == nullptr) throw std::runtime_error("FlashSR weights are missing");
}

FlashSrModel::~FlashSrModel() {
    engine_.reset();
    graph_.reset();
}

FlashSrModel& FlashSrModel::operator=(FlashSrModel&& other) noexcept {
    if (this != &other) {
        engine_.reset();
        graph_.reset();
        weights_ = std::move(other.weights_);
        graph_ = std::move(other.graph_);
        engine_ = std::move(other.engine_);
    }
    return *this;
}

bool FlashSrModel::uses_dsp_engine() const {
    // Non-CPU backends always take the graph, whatever the switch says.
    if (weights_ == nullptr || weights_->backend_kind != static_cast<std::int32_t>(runtime::BackendKind::Cpu)) {
        return false;
    }
    const char* value = std::getenv(kEngineSwitch);
    // Any value whose first character is not '0' keeps the host engine.
    return value == nullptr || value[0] != '0';
}

std::vector<float> FlashSrModel::run_pass(const std::vector<float>& samples, bool dsp,
                                          FlashSrEngineWorkspace& workspace) {
    if (dsp) {
        // The engine does not depend on the input length, so it is made once and kept.
        if (engine_ == nullptr) engine_ = std::make_unique<FlashSrDspEngine>(*weights_);
        return engine_->forward(samples, workspace);
    }
    const std::int64_t length = static_cast<std::int64_t>(samples.size());
    // The graph is sized to one input length: a single 100000-sample pass followed by windowed
    // calls builds it twice, after which every 64000-sample window reuses it.
    if (graph_ == nullptr || graph_->input_length() != length) {
        // Built before the old one is dropped: a failed build keeps the old graph.
        auto graph = std::make_unique<FlashSrGraph>(*weights_, length);
        graph_ = std::move(graph);
    }
    return graph_->run(samples);
}

MonoWaveform FlashSrModel::super_resolve(const std::vector<float>& samples) {
    if (weights_ == nullptr) throw std::runtime_error("FlashSR model is not loaded");
    if (samples.empty()) throw std::runtime_error("FlashSR input waveform is empty");
    const bool dsp = uses_dsp_engine();
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    // The engine's scratch signals live for this call: mapped once for all windows.
    FlashSrEngineWorkspace workspace;
    // Since the limit (128000) exceeds one window (64000), the windowed path always receives more
    // samples than one window.
    if (n <= kFlashSrMaxSinglePass)
        return MonoWaveform{kFlashSrOutputRate, normalize_flashsr_peak(run_pass(samples, dsp, workspace))};

    // Every window shares the workspace created above.
    const auto run = [&](const std::vector<float>& window) { return run_pass(window, dsp, workspace); };
    return MonoWaveform{kFlashSrOutputRate, normalize_flashsr_peak(flashsr_cross_fade_windows(samples, run))};
}

std::vector<float> flashsr_cross_fade_windows(const std::vector<float>& samples,
                                              const std::function<std::vector<float>(const std::vector<float>&)>& run) {
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    std::vector<float> padded = samples;
    // Pads to a whole number of hops past the first window; for n = 130000, (130000 - 64000) %
    // 48000 = 18000, so the input grows to 160000 and windows start at 0, 48000 and 96000.
    const std::int64_t remainder = (n - kFlashSrWindow) % kFlashSrHop;
    if (remainder != 0) padded.resize(static_cast<std::size_t>(n + kFlashSrHop - remainder), 0.0f);
    const std::int64_t length = static_cast<std::int64_t>(padded.size());
    std::vector<float> sum(static_cast<std::size_t>(3 * length), 0.0f);
    std::vector<float> total(sum.size(), 0.0f);
    std::vector<float> window(static_cast<std::size_t>(kFlashSrWindow));
    for (std::int64_t k = 0; kFlashSrWindow + kFlashSrHop * k <= length; ++k) {
        const std::int64_t start = kFlashSrHop * k;
        std::copy(padded.begin() + start, padded.begin() + start + kFlashSrWindow, window.begin());
        const std::vector<float> y = run(window);
        if (static_cast<std::int64_t>(y.size()) != kWindowOutput) {
            throw std::runtime_error("FlashSR segmented output length mismatch");
        }
        // Because of the padding, the last window ends exactly at `length`.
        const bool last = kFlashSrWindow + kFlashSrHop * k >= length;
        for (std::int64_t j = 0; j < kWindowOutput; ++j) {
            float w = 1.0f;
            // The first window has no fade-in and the last has no fade-out, so the outer ends keep
            // weight 1.
            if (k > 0 && j < kFadeOutput) w = static_cast<float>(j + 1) / kFadeDenominator;
            if (!last && j >= kWindowOutput - kFadeOutput) w = static_cast<float>(kWindowOutput - j) / kFadeDenominator;
            const std::size_t at = static_cast<std::size_t>(kHopOutput * k + j);
            sum[at] += w * y[static_cast<std::size_t>(j)];
            total[at] += w;
        }
    }
    // Drops the output of the zero padding; 3 n samples remain.
    sum.resize(static_cast<std::size_t>(3 * n));
    for (std::size_t i = 0; i < sum.size(); ++i) {
        // A zero total weight would mean a division by zero, so it is reported instead.
        if (total[i] <= 0.0f) throw std::runtime_error("FlashSR segmented synthesis produced an uncovered sample");
        sum[i] /= total[i];
    }
    return sum;
}

std::vector<float> normalize_flashsr_peak(std::vector<float> samples) {
    // Checked first: the peak search passes over NaN.
    if (!audio::all_samples_finite(samples)) throw std::runtime_error("FlashSR output contains non-finite samples");
    float peak = 0.0f;
    for (const float v : samples) peak = std::max(peak, std::fabs(v));
    // An all-zero signal would make the scale factor infinite.
    if (samples.empty() || !(peak > 0.0f)) throw std::runtime_error("FlashSR output normalization has zero peak");
    // A peak of 0.5, for example, gives a factor of 1.998.
    const float factor = kFlashSrPeak / peak;
    for (float& v : samples) v *= factor;
    return samples;
}

FlashSrModel load_flashsr_from_source(const std::shared_ptr<assets::TensorSource>& source,
                                      const runtime::BackendOptions& options) {
    return FlashSrModel(load_flashsr_weights(source, options));
}

FlashSrModel load_flashsr(const std::filesystem::path& directory, const runtime::BackendOptions& options) {
    return load_flashsr_from_source(assets::open_tensor_source(directory / kWeightFile), options);
}

FlashSrModel load_flashsr_default(const std::filesystem::path& directory) {
    // A CPU backend, which lets uses_dsp_engine pick the host engine.
    return load_flashsr(directory, runtime::BackendOptions{runtime::BackendKind::Cpu, 0, 1});
}

}  // namespace engine::enhance
