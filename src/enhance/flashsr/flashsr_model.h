// A loaded FlashSR super-resolution model: 16 kHz mono speech in, 48 kHz out,
// on the host engine or the ggml graph.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "assets/tensor_source.h"
#include "enhance/flashsr/flashsr_dsp_engine.h"
#include "enhance/flashsr/flashsr_graph.h"
#include "enhance/flashsr/flashsr_weights.h"
#include "enhance/mono_waveform.h"
#include "runtime/backend_options.h"

namespace engine::enhance {

inline constexpr std::int32_t kFlashSrOutputRate = 48000;
inline constexpr std::int64_t kFlashSrMaxSinglePass = 128000;
inline constexpr std::int64_t kFlashSrWindow = 64000;
inline constexpr std::int64_t kFlashSrHop = 48000;
inline constexpr float kFlashSrPeak = 0.999f;

// Move-only; one thread at a time (the graph and engine are made lazily).
class FlashSrModel {
public:
    FlashSrModel() = default;
    // Throws "FlashSR weights are missing" for null weights.
    explicit FlashSrModel(std::shared_ptr<FlashSrWeights> weights);
    ~FlashSrModel();
    FlashSrModel(FlashSrModel&&) noexcept = default;
    // Frees this model's engine and graph before taking the other's weights.
    FlashSrModel& operator=(FlashSrModel&& other) noexcept;

    // 16 kHz mono in (not resampled), {48000, 3 n samples} out at peak 0.999.
    MonoWaveform super_resolve(const std::vector<float>& samples);
    // Whether super_resolve runs on the host engine: a CPU backend and
    // KORVEL_FLASHSR_DSP unset or not starting with "0".
    bool uses_dsp_engine() const;

    const std::shared_ptr<FlashSrWeights>& weights() const { return weights_; }
    const FlashSrGraph* graph() const { return graph_.get(); }
    const FlashSrDspEngine* engine() const { return engine_.get(); }

private:
    // Declared so that destruction frees the engine, then the graph, then the weights.
    std::shared_ptr<FlashSrWeights> weights_;
    std::unique_ptr<FlashSrGraph> graph_;
    std::unique_ptr<FlashSrDspEngine> engine_;

    std::vector<float> run_pass(const std::vector<float>& samples, bool dsp, FlashSrEngineWorkspace& workspace);
};

// Loads "flashsr.safetensors" from `directory`.
FlashSrModel load_flashsr(const std::filesystem::path& directory, const runtime::BackendOptions& options);
FlashSrModel load_flashsr_default(const std::filesystem::path& directory);
FlashSrModel load_flashsr_from_source(const std::shared_ptr<assets::TensorSource>& source,
                                      const runtime::BackendOptions& options);

// The 3n outputs of n > 64000 samples (zero-padded to whole hops) from
// `run` over windows of 64000 samples, 48000 apart, cross-faded linearly over
// the 48000 output samples where neighbouring windows overlap.
std::vector<float> flashsr_cross_fade_windows(const std::vector<float>& samples,
                                              const std::function<std::vector<float>(const std::vector<float>&)>& run);

// The samples scaled to a peak of 0.999; "FlashSR output normalization has
// zero peak" when empty or silent.
std::vector<float> normalize_flashsr_peak(std::vector<float> samples);

}  // namespace engine::enhance
