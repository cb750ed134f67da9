// Denoising with a loaded DeepFilterNet2: one pass for up to two seconds,
// cross-faded one-second segments beyond.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/finite_samples.h"
#include "enhance/deepfilternet2/deepfilternet2_model.h"
#include "enhance/deepfilternet2/deepfilternet2_spectral.h"

namespace engine::enhance {
namespace {

// Segments start every kSegmentHop samples, so neighbours share 12000 samples: the last 12000 of
// one and the first 12000 of the next.
constexpr std::size_t kSegment = 48000;
constexpr std::size_t kSegmentHop = 36000;
constexpr std::size_t kOverlap = kSegment - kSegmentHop;  // 12000
// Inputs up to this length run in one pass and longer ones are segmented, which also guarantees n
// > kSegment inside denoise_segmented, where n - kSegment is computed unsigned.
constexpr std::size_t kOnePassLimit = 96000;
// Each tap is complex and stored as an interleaved real and imaginary float, so every bin of every
// frame carries 2 * 5 = 10 coefficients.
constexpr std::size_t kFilterOrder = 5;
constexpr std::size_t kCoefficients = 2 * kFilterOrder;

using Complex = std::complex<float>;

// Every entry point goes through this, so a call before the model is loaded throws instead of
// dereferencing a null state.
DeepFilterNet2ModelState& require_state(const std::shared_ptr<DeepFilterNet2ModelState>& state) {
    if (state == nullptr) throw std::runtime_error("DeepFilterNet2 model is not initialized");
    return *state;
}

// Cross-fade weight of sample k of a segment: rising over the first overlap
// after an earlier segment, falling over the last before a later one.
float segment_weight(std::size_t k, bool first, bool last) {
    // Across an overlap the two weights sum to one: at offset j the earlier segment gives (12000 -
    // j) / 12001 and the later one (j + 1) / 12001. The first segment's start and the last one's
    // end keep weight 1, since nothing else covers them.
    if (!first && k < kOverlap) return static_cast<float>(k + 1) / 12001.0f;
    if (!last && k >= kSegmentHop) return static_cast<float>(kSegment - k) / 12001.0f;
    return 1.0f;
}

// Segments of kSegment samples every kSegmentHop, the last one completed
// with zeros; each sample is the weighted mean of the segments covering it.
MonoWaveform denoise_segmented(DeepFilterNet2ModelState& state, const std::vector<float>& samples) {
    const std::size_t n = samples.size();
    // Ceiling of (n - kSegment) / kSegmentHop, plus one. For n = 100000: 87999 / 36000 = 2, so
    // three segments start at 0, 36000 and 72000, the last holding 28000 real samples. The last
    // start is always below n - 12000, so available is never zero.
    const std::size_t segments = (n - kSegment + kSegmentHop - 1) / kSegmentHop + 1;
    // The weighted sum first; divided by the sum of the weights at the end.
    std::vector<float> out(n, 0.0f);
    std::vector<float> segment(kSegment);
    for (std::size_t s = 0; s < segments; ++s) {
        const std::size_t start = s * kSegmentHop;
        const std::size_t available = std::min(kSegment, n - start);
        const auto from = samples.begin() + static_cast<std::ptrdiff_t>(start);
        std::copy(from, from + static_cast<std::ptrdiff_t>(available), segment.begin());
        // Zero padding keeps every segment exactly kSegment long, so each call reuses the forward
        // graph cached for that frame count instead of rebuilding it.
        std::fill(segment.begin() + static_cast<std::ptrdiff_t>(available), segment.end(), 0.0f);
        const MonoWaveform result = deepfilternet2_process_segment(state, segment);
        if (result.samples.size() != kSegment) {
            throw std::runtime_error("DeepFilterNet2 segmented output length mismatch");
        }
        // Output for the zero-padded tail past n is dropped.
        for (std::size_t k = 0; k < available; ++k) {
            out[start + k] += segment_weight(k, s == 0, s + 1 == segments) * result.samples[k];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        float weights = 0.0f;
        // Starts at the first segment whose span still reaches i and stops at the first one
        // starting after it. For i = 50000: (50000 - 48000) / 36000 + 1 = 1; segment 1 covers i at
        // offset 14000 with weight 1, and segment 2 starts at 72000.
        for (std::size_t s = i < kSegment ? 0 : (i - kSegment) / kSegmentHop + 1; s < segments && s * kSegmentHop <= i;
             ++s) {
            weights += segment_weight(i - s * kSegmentHop, s == 0, s + 1 == segments);
        }
        if (weights <= 0.0f)
            throw std::runtime_error("DeepFilterNet2 segmented synthesis produced an uncovered sample");
        out[i] /= weights;
    }
    return {kDeepFilterNet2SampleRate, std::move(out)};
}

}  // namespace

MonoWaveform DeepFilterNet2Model::denoise(const std::vector<float>& samples) {
    DeepFilterNet2ModelState& state = require_state(state_);
    if (samples.empty()) throw std::runtime_error("DeepFilterNet2 waveform input is empty");
    // A non-finite sample would spread through the recurrent state to the
    // whole output.
    if (!audio::all_samples_finite(samples))
        throw std::runtime_error("DeepFilterNet2 waveform input contains non-finite samples");
    // 96000 samples still run in one pass; 96001 are segmented into (48001 + 35999) / 36000 + 1 =
    // 3 segments, the last holding 24001 real samples.
    MonoWaveform result = samples.size() <= kOnePassLimit ? deepfilternet2_process_segment(state, samples)
                                                          : denoise_segmented(state, samples);
    if (!audio::all_samples_finite(result.samples))
        throw std::runtime_error("DeepFilterNet2 output contains non-finite samples");
    return result;
}

// Runs the network alone on features given as flat values with their dims, with no spectral
// analysis, masking or synthesis.
DeepFilterNet2ForwardOutputs DeepFilterNet2Model::forward_features(const std::vector<float>& erb_values,
                                                                   const std::vector<std::int64_t>& erb_dims,
                                                                   const std::vector<float>& complex_values,
                                                                   const std::vector<std::int64_t>& complex_dims) {
    DeepFilterNet2ModelState& state = require_state(state_);
    const DeepFilterNet2HostTensor erb = deepfilternet2_to_host_tensor(erb_dims, erb_values, "feat_erb");
    const DeepFilterNet2HostTensor complex = deepfilternet2_to_host_tensor(complex_dims, complex_values, "feat_spec");
    // The frame count comes from the ERB input's third dim. The batch dim is not checked here, but
    // compute rejects any value count other than that of a batch of one.
    const std::int64_t frames = erb.dims[2];
    if (erb.dims[1] != 1 || erb.dims[3] != kDeepFilterNet2ErbBands || complex.dims[1] != 2 ||
        complex.dims[2] != frames || complex.dims[3] != kDeepFilterNet2DfBins) {
        throw std::runtime_error("DeepFilterNet2 feature input shape mismatch");
    }
    return deepfilternet2_forward_graph(state, frames).compute(erb, complex);
}

// Rebuilds only when the frame count changes. The old graph is released before the new one is
// built, so the two never coexist, and a failed build leaves no cached graph.
DeepFilterNet2ForwardGraph& deepfilternet2_forward_graph(DeepFilterNet2ModelState& state, std::int64_t frames) {
    if (state.forward_graph == nullptr || state.forward_graph->frames() != frames) {
        state.forward_graph.reset();
        state.forward_graph =
            std::make_unique<DeepFilterNet2ForwardGraph>(state.weights, state.backend, state.backend_kind, frames);
    }
    return *state.forward_graph;
}

// Features, then the network, then the band mask and deep filter, then synthesis back to exactly
// the input's sample count.
MonoWaveform deepfilternet2_process_segment(DeepFilterNet2ModelState& state, const std::vector<float>& samples) {
    DeepFilterNet2Features features = deepfilternet2_compute_features(samples);
    const DeepFilterNet2ForwardOutputs outputs =
        deepfilternet2_forward_graph(state, features.frames).compute(features.erb, features.complex);
    const DeepFilterNet2HostTensor mask =
        deepfilternet2_to_host_tensor(outputs.mask.dims, outputs.mask.values, "erb_mask");
    deepfilternet2_apply_mask_and_filter(features.spectrum, mask, outputs.coefficients, outputs.alpha, features.frames);
    std::vector<float> out = deepfilternet2_synthesize(std::move(features.spectrum), features.frames,
                                                       static_cast<std::int64_t>(samples.size()));
    return {kDeepFilterNet2SampleRate, std::move(out)};
}

void deepfilternet2_apply_mask_and_filter(std::vector<Complex>& spectrum, const DeepFilterNet2HostTensor& mask,
                                          const DeepFilterNet2OutputTensor& coefficients,
                                          const DeepFilterNet2OutputTensor& alpha, std::int64_t frames) {
    if (alpha.dims != std::vector<std::int64_t>{1, frames, 1} ||
        alpha.values.size() != static_cast<std::size_t>(frames)) {
        throw std::runtime_error("DeepFilterNet2 df alpha shape mismatch");
    }
    // Every read below is indexed by these shapes.
    const std::size_t count = static_cast<std::size_t>(frames);
    const std::size_t bins = static_cast<std::size_t>(kDeepFilterNet2Bins);
    const std::size_t df_bins = static_cast<std::size_t>(kDeepFilterNet2DfBins);
    // The mask row stride is its fourth dim, which may be wider than the ERB band count; only as
    // many bands as the band widths list are read.
    const std::size_t bands = static_cast<std::size_t>(mask.dims[3]);
    if (mask.dims[2] != frames || bands < static_cast<std::size_t>(kDeepFilterNet2ErbBands) ||
        mask.values.size() < count * bands) {
        throw std::runtime_error("DeepFilterNet2 erb_mask shape mismatch");
    }
    if (coefficients.values.size() != count * df_bins * kCoefficients) {
        throw std::runtime_error("DeepFilterNet2 df coefficient shape mismatch");
    }
    if (spectrum.size() != count * bins) throw std::runtime_error("DeepFilterNet2 spectrum size mismatch");

    // Stage one: each ERB band's gain scales a run of consecutive bins as long as that band's
    // width, with bin advancing across the whole row.
    const std::vector<std::uint64_t> widths = deepfilternet2_erb_band_widths();
    for (std::size_t t = 0; t < count; ++t) {
        Complex* row = spectrum.data() + t * bins;
        std::size_t bin = 0;
        for (std::size_t b = 0; b < widths.size(); ++b) {
            const float gain = mask.values[t * bands + b];
            for (std::uint64_t k = 0; k < widths[b]; ++k, ++bin) row[bin] *= gain;
        }
    }
    // The filter reads this copy, so each frame's taps see earlier frames masked but unfiltered,
    // not frames already rewritten by the loop below.
    const std::vector<Complex> masked = spectrum;
    for (std::size_t t = 0; t < count; ++t) {
        const float a = alpha.values[t];
        // Only the first df_bins bins are filtered; the rest keep just their band gain.
        for (std::size_t k = 0; k < df_bins; ++k) {
            const float* c = coefficients.values.data() + (t * df_bins + k) * kCoefficients;
            float re = 0.0f, im = 0.0f;
            for (std::size_t n = 0; n < kFilterOrder; ++n) {
                // Tap n reads frame t - 4 + n: four frames back, none ahead.
                if (t + n < kFilterOrder - 1) continue;
                const Complex x = masked[(t + n + 1 - kFilterOrder) * bins + k];
                // Complex product x * c, with c[2n] the real part and c[2n + 1] the imaginary
                // part.
                re += x.real() * c[2 * n] - x.imag() * c[2 * n + 1];
                im += x.real() * c[2 * n + 1] + x.imag() * c[2 * n];
            }
            const Complex m = masked[t * bins + k];
            // alpha blends the filtered and masked values: 1 gives the filter output alone, 0
            // leaves the masked bin unchanged.
            spectrum[t * bins + k] = Complex(a * re + (1.0f - a) * m.real(), a * im + (1.0f - a) * m.imag());
        }
    }
}

}  // namespace engine::enhance
