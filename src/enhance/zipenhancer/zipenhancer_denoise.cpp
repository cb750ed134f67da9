// Denoising 16 kHz audio with ZipEnhancer: energy normalisation, STFT,
// compressed magnitude and phase through the network, reconstruction and
// inverse STFT per window, and the stitching of long inputs.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/finite_samples.h"
#include "audio/stft.h"
#include "enhance/zipenhancer/zipenhancer_model.h"

namespace engine::enhance {
namespace {

constexpr std::int64_t kHopLength = 100;
// Magnitudes enter the network raised to 0.3 and leave raised to 3.3333333, which undoes it:
// (x^0.3)^(1/0.3) = x.
constexpr float kCompression = 0.3f;
constexpr float kDecompression = 3.3333333f;

const audio::StftConfig& stft_config() {
    static const audio::StftConfig config{400, kHopLength, 400, true, 0, 1};
    return config;
}

void check_finite(const std::vector<float>& samples, const char* message) {
    if (!audio::all_samples_finite(samples)) throw std::runtime_error(message);
}

}  // namespace

// Inputs up to kZipEnhancerLongestPass go through one window, zero-padded to at least
// kZipEnhancerWindow. Longer ones are padded so the span after the first window is a whole number
// of hops: if samples minus the window is 2 hops plus 5, hop - 5 zeros are added. Each window
// keeps its middle, trimming kZipEnhancerMargin from any edge that is not the input's first or
// last.
ZipEnhancerPassPlan zipenhancer_plan_passes(std::int64_t samples) {
    if (samples <= 0) throw std::runtime_error("ZipEnhancer input waveform is empty");
    ZipEnhancerPassPlan plan;
    if (samples <= kZipEnhancerLongestPass) {
        plan.padded_samples = std::max(samples, kZipEnhancerWindow);
        plan.window_samples = plan.padded_samples;
        plan.windows.push_back({0, 0, samples});
        return plan;
    }
    const std::int64_t rest = (samples - kZipEnhancerWindow) % kZipEnhancerHop;
    plan.padded_samples = rest > 0 ? samples + kZipEnhancerHop - rest : samples;
    plan.window_samples = kZipEnhancerWindow;
    const std::int64_t last = plan.padded_samples - kZipEnhancerWindow;
    for (std::int64_t s = 0; s <= last; s += kZipEnhancerHop) {
        const std::int64_t begin = s == 0 ? 0 : kZipEnhancerMargin;
        const std::int64_t end = s == last ? kZipEnhancerWindow : kZipEnhancerWindow - kZipEnhancerMargin;
        // The padding only feeds the last window; nothing past the input is kept.
        plan.windows.push_back({s, begin, std::min(end, samples - s)});
    }
    return plan;
}

// Reorders the bin-major [bin][frame] spectra into a [1][2][frame][bin] tensor, with magnitude in
// channel 0 and phase in channel 1.
ZipEnhancerHostTensor zipenhancer_build_input(const std::vector<float>& magnitude, const std::vector<float>& phase,
                                              std::int64_t frames) {
    const std::size_t count = static_cast<std::size_t>(kZipEnhancerBins * frames);
    if (frames < 1 || magnitude.size() != count || phase.size() != count) {
        throw std::runtime_error("ZipEnhancer input spectrum size mismatch");
    }
    ZipEnhancerHostTensor input(1, 2, frames, kZipEnhancerBins);
    for (std::int64_t f = 0; f < kZipEnhancerBins; ++f) {
        for (std::int64_t t = 0; t < frames; ++t) {
            const std::size_t src = static_cast<std::size_t>(f * frames + t);
            input.at(0, 0, t, f) = magnitude[src];
            input.at(0, 1, t, f) = phase[src];
        }
    }
    return input;
}

// A graph is built for one frame count and reused while windows keep that count; the old graph is
// destroyed before a new one is made.
ZipEnhancerForwardGraph& zipenhancer_forward_graph(ZipEnhancerModelState& state, std::int64_t frames) {
    if (state.forward_graph == nullptr || state.forward_graph->frames() != frames) {
        state.forward_graph.reset();
        state.forward_graph =
            std::make_unique<ZipEnhancerForwardGraph>(state.weights, state.backend, state.backend_kind, frames);
    }
    return *state.forward_graph;
}

// Scales the window to unit RMS with gain = sqrt(n / energy): four samples of 0.5 give energy 1
// and gain 2. The output is divided by the same gain.
MonoWaveform zipenhancer_denoise_window(ZipEnhancerModelState& state, const std::vector<float>& samples) {
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    if (n == 0) throw std::runtime_error("ZipEnhancer input waveform is empty");
    double energy = 0.0;
    for (const float v : samples) energy += static_cast<double>(v) * static_cast<double>(v);
    MonoWaveform result{kZipEnhancerSampleRate, {}};
    // The negated test also sends a NaN energy down this path.
    if (!(energy > 0.0)) {
        // Digital silence has no level to normalise; it stays silence.
        result.samples.assign(samples.size(), 0.0f);
        return result;
    }
    const float gain = std::sqrt(static_cast<float>(n) / static_cast<float>(energy));
    std::vector<float> scaled(samples);
    for (float& v : scaled) v *= gain;

    const audio::StftConfig& config = stft_config();
    const std::vector<float>& window = config.window();
    const audio::FloatTensor spectrum = audio::compute_stft(scaled, window, 1, n, config, 0);
    const std::int64_t frames = spectrum.shape[2];
    const std::size_t cells = static_cast<std::size_t>(kZipEnhancerBins * frames);
    std::vector<float> magnitude(cells), phase(cells);
    for (std::size_t i = 0; i < cells; ++i) {
        const float re = spectrum.values[2 * i], im = spectrum.values[2 * i + 1];
        // The 1e-9 keeps the root above zero for an empty bin before compression.
        magnitude[i] = std::pow(std::sqrt(re * re + im * im + 1e-9f), kCompression);
        phase[i] = std::atan2(im, re + 1e-5f);
    }
    const ZipEnhancerForwardOutputs out =
        zipenhancer_forward_graph(state, frames).compute(zipenhancer_build_input(magnitude, phase, frames));
    // Each output must be a single [frames][bins] plane for the at() reads below.
    for (const ZipEnhancerHostTensor* t : {&out.magnitude, &out.phase_real, &out.phase_imag}) {
        if (t->d3 != kZipEnhancerBins || t->d2 != frames || t->d0 * t->d1 != 1) {
            throw std::runtime_error("ZipEnhancer decoder output shape mismatch");
        }
    }
    std::vector<float> rebuilt(2 * cells);
    for (std::int64_t f = 0; f < kZipEnhancerBins; ++f) {
        for (std::int64_t t = 0; t < frames; ++t) {
            // Negative magnitudes are clamped because pow of a negative base with this exponent
            // gives NaN. Only the direction of the network's real and imaginary phase outputs is
            // used.
            const float amplitude = std::pow(std::max(out.magnitude.at(0, 0, t, f), 0.0f), kDecompression);
            const float angle = std::atan2(out.phase_imag.at(0, 0, t, f), out.phase_real.at(0, 0, t, f));
            const std::size_t cell = static_cast<std::size_t>(f * frames + t);
            rebuilt[2 * cell] = amplitude * std::cos(angle);
            rebuilt[2 * cell + 1] = amplitude * std::sin(angle);
        }
    }
    // The last frame still covers the samples past the final multiple of the
    // hop, so the inverse transform returns the whole window.
    audio::FloatTensor signal = audio::compute_istft(rebuilt, window, 1, kZipEnhancerBins, frames, n, config, 0);
    // Undoes the normalisation gain so the window comes back at its input level.
    for (float& v : signal.values) v /= gain;
    check_finite(signal.values, "ZipEnhancer output contains non-finite samples");
    result.samples = std::move(signal.values);
    return result;
}

// The plan is made first, so an empty input fails there. Windows are cut from the zero-padded copy
// and denoised one by one. Only each window's keep range is written, at start + keep_begin, into a
// result as long as the input.
MonoWaveform ZipEnhancerModel::denoise(const std::vector<float>& samples) {
    if (state_ == nullptr) throw std::runtime_error("ZipEnhancerModel is not loaded");
    const ZipEnhancerPassPlan plan = zipenhancer_plan_passes(static_cast<std::int64_t>(samples.size()));
    // One non-finite sample would spread through the whole window.
    check_finite(samples, "ZipEnhancer input waveform contains non-finite samples");
    std::vector<float> padded(samples);
    padded.resize(static_cast<std::size_t>(plan.padded_samples), 0.0f);
    MonoWaveform result{kZipEnhancerSampleRate, std::vector<float>(samples.size(), 0.0f)};
    std::vector<float> window(static_cast<std::size_t>(plan.window_samples));
    for (const ZipEnhancerWindowPlan& w : plan.windows) {
        std::copy_n(padded.begin() + w.start, plan.window_samples, window.begin());
        const MonoWaveform r = zipenhancer_denoise_window(*state_, window);
        // The plan already clamps keep_end to the input length, so this fails only when a window
        // comes back shorter than the samples it must supply.
        if (static_cast<std::int64_t>(r.samples.size()) < w.keep_end) {
            throw std::runtime_error("ZipEnhancer segmented output is shorter than its input window");
        }
        std::copy(r.samples.begin() + w.keep_begin, r.samples.begin() + w.keep_end,
                  result.samples.begin() + w.start + w.keep_begin);
    }
    return result;
}

}  // namespace engine::enhance
