/*
 * Converts between 48 kHz samples and DeepFilterNet2's spectrum and features.
 * deepfilternet2_compute_features cuts overlapping 960-sample frames, weights them with
 * deepfilternet2_window and transforms them. It then derives each frame's ERB band levels from
 * deepfilternet2_erb_band_widths and normalised low-bin complex values, each against a running
 * mean that carries from frame to frame. deepfilternet2_synthesize inverts the rows, windows them
 * again and overlap-adds, dropping the first hop so its output lines up sample for sample with the
 * analysed input. The band layout and window depend only on constants, so every call recomputes
 * the same values.
 */
#include "enhance/deepfilternet2/deepfilternet2_spectral.h"

#include <cmath>
#include <stdexcept>

#include "audio/real_fft.h"

namespace engine::enhance {
namespace {

constexpr float kErbScale = 9.265f;
constexpr float kErbFrequency = 228.84552f;  // 24.7 x 9.265
constexpr float kNyquistOverErbFrequency = 104.87424f;
// Bin spacing of the transform: 48000 Hz over 960 points.
constexpr float kBinHz = 50.0f;
constexpr std::uint64_t kMinBandWidth = 2;
constexpr float kNormAlpha = 0.99f;
constexpr std::size_t kFftSize = static_cast<std::size_t>(kDeepFilterNet2FftSize);
constexpr std::size_t kHop = static_cast<std::size_t>(kDeepFilterNet2Hop);
constexpr std::size_t kBins = static_cast<std::size_t>(kDeepFilterNet2Bins);
constexpr std::size_t kBands = static_cast<std::size_t>(kDeepFilterNet2ErbBands);
constexpr std::size_t kDfBins = static_cast<std::size_t>(kDeepFilterNet2DfBins);

using Complex = std::complex<float>;

// ERB features: band power in dB, minus its running mean, over 40.
void erb_features(const Complex* row, const std::vector<std::uint64_t>& widths, std::vector<float>& state, float* out) {
    const float one_minus_alpha = 1.0f - kNormAlpha;
    std::size_t bin = 0;
    for (std::size_t b = 0; b < kBands; ++b) {
        const float width = static_cast<float>(widths[b]);
        float power = 0.0f;
        // Each bin's power is divided by the width before summing, so `power` is the band's mean
        // |X|^2 rather than its total.
        for (std::uint64_t k = 0; k < widths[b]; ++k, ++bin) power += std::norm(row[bin]) / width;
        // The 1e-10 floor turns an all-zero band into -100 dB instead of the log of zero.
        const float db = 10.0f * std::log10(power + 1e-10f);
        // The mean is updated before it is subtracted, so even the first frame is measured against
        // a value already moved 1% towards its own level.
        state[b] = state[b] * kNormAlpha + db * one_minus_alpha;
        out[b] = (db - state[b]) / 40.0f;
    }
}

// Complex features: the lowest bins divided by the square root of their running mean magnitude.
void complex_features(const Complex* row, std::vector<float>& state, float* real_out, float* imag_out) {
    const float one_minus_alpha = 1.0f - kNormAlpha;
    for (std::size_t k = 0; k < kDfBins; ++k) {
        // The running mean of |X| starts positive and only ever adds non-negative terms, so the
        // square root below is never zero.
        state[k] = std::abs(row[k]) * one_minus_alpha + state[k] * kNormAlpha;
        const float inv = 1.0f / std::sqrt(state[k]);
        real_out[k] = row[k].real() * inv;
        imag_out[k] = row[k].imag() * inv;
    }
}

}  // namespace

float deepfilternet2_freq_to_erb(float frequency) { return kErbScale * std::log(1.0f + frequency / kErbFrequency); }

float deepfilternet2_erb_to_freq(float erb) { return (std::exp(erb / kErbScale) - 1.0f) * kErbFrequency; }

std::vector<std::uint64_t> deepfilternet2_erb_band_widths() {
    const float erb_low = kErbScale * std::log(1.0f + 0.0f);
    const float erb_high = kErbScale * std::log(1.0f + kNyquistOverErbFrequency);
    // 0.03125 is 1/32: the ERB range from 0 Hz up is split into 32 equal steps, and band i ends at
    // step i.
    const float step = (erb_high - erb_low) * 0.03125f;
    std::vector<std::uint64_t> widths;
    widths.reserve(kBands);
    std::int64_t previous = 0, carry = 0;
    for (std::size_t i = 1; i <= kBands; ++i) {
        const float edge_hz = (std::exp((static_cast<float>(i) * step + erb_low) / kErbScale) - 1.0f) * kErbFrequency;
        // Edges are rounded to whole 50 Hz bins, so neighbouring low edges can fall on the same
        // bin.
        const std::int64_t edge = static_cast<std::int64_t>(std::round(edge_hz / kBinHz));
        // A band narrower than two bins is widened to two, and the bins it borrowed are taken from
        // the next gap: an edge at bin 1 after bin 0 gives gap 1, width 2 and carry 1, which is
        // subtracted from the following band.
        const std::int64_t gap = edge - previous - carry;
        const std::int64_t min_width = static_cast<std::int64_t>(kMinBandWidth);
        widths.push_back(static_cast<std::uint64_t>(std::max(gap, min_width)));
        carry = gap < min_width ? min_width - gap : 0;
        previous = edge;
    }
    // The edges count bins up to the top edge; the +1 adds the bin at the top edge itself, and any
    // surplus the minimum widths left is then trimmed from the last band so the total never
    // exceeds 481.
    widths.back() += 1;
    std::uint64_t total = 0;
    for (const std::uint64_t width : widths) total += width;
    if (total > kBins) widths.back() -= total - kBins;
    return widths;
}

std::vector<float> deepfilternet2_window() {
    std::vector<float> window(kFftSize);
    const double half_pi = M_PI / 2.0;
    for (std::size_t i = 0; i < kFftSize; ++i) {
        // x = sin(pi (i + 0.5) / 960) and window = sin(pi/2 x^2). Since x at i + 480 equals cos of
        // the same angle, window[i]^2 + window[i + 480]^2 = 1, which lets two overlapping frames
        // weighted twice add back to unit gain.
        const double x = std::sin((static_cast<double>(i) + 0.5) * half_pi / static_cast<double>(kHop));
        window[i] = static_cast<float>(std::sin(x * (x * half_pi)));
    }
    return window;
}

DeepFilterNet2Features deepfilternet2_compute_features(const std::vector<float>& samples) {
    const std::size_t n = samples.size();
    // For 48000 samples this gives 48960 / 480 = 102 frames; an empty input still yields 2 frames,
    // all zeros.
    const std::size_t frames = (n + kFftSize) / kHop;
    const std::vector<float> window = deepfilternet2_window();
    const std::vector<std::uint64_t> widths = deepfilternet2_erb_band_widths();

    // Frame t windows padded samples [480 (t - 1), 480 (t + 1)): the previous
    // hop (zeros before the first) and the current one.
    std::vector<float> framed(frames * kFftSize);
    auto padded = [&](std::size_t index) { return index < n ? samples[index] : 0.0f; };
    for (std::size_t t = 0; t < frames; ++t) {
        float* frame = framed.data() + t * kFftSize;
        for (std::size_t k = 0; k < kHop; ++k) {
            // The first frame's earlier half lies before the signal and stays zero.
            frame[k] = t == 0 ? 0.0f : padded((t - 1) * kHop + k) * window[k];
            frame[kHop + k] = padded(t * kHop + k) * window[kHop + k];
        }
    }
    DeepFilterNet2Features features;
    features.frames = static_cast<std::int64_t>(frames);
    features.spectrum.resize(frames * kBins);
    const std::ptrdiff_t real_row = static_cast<std::ptrdiff_t>(kFftSize * sizeof(float));
    const std::ptrdiff_t complex_row = static_cast<std::ptrdiff_t>(kBins * sizeof(Complex));
    // Each 960-sample row becomes 481 complex bins, with a scale of 1/960 passed here and 1 in
    // deepfilternet2_synthesize.
    audio::rfft_forward({frames, kFftSize}, {real_row, sizeof(float)}, {complex_row, sizeof(Complex)}, 1, framed.data(),
                        features.spectrum.data(), 1.0f / static_cast<float>(kFftSize), 1);

    const std::int64_t t_count = features.frames;
    features.erb = DeepFilterNet2HostTensor(1, 1, t_count, kDeepFilterNet2ErbBands);
    features.complex = DeepFilterNet2HostTensor(1, 2, t_count, kDeepFilterNet2DfBins);
    std::vector<float> erb_state(kBands), complex_state(kDfBins);
    // Initial running means: -60 dB for band 0 falling evenly to -90 dB for band 31, and 0.001 for
    // bin 0 falling to 0.0001 for bin 95.
    for (std::size_t b = 0; b < kBands; ++b) erb_state[b] = -60.0f - static_cast<float>(b) * 30.0f / 31.0f;
    for (std::size_t k = 0; k < kDfBins; ++k) complex_state[k] = 0.001f - static_cast<float>(k) * 0.0009f / 95.0f;
    // The [1, 2, T, 96] layout stores all T rows of real parts first, so the imaginary plane
    // begins T x 96 values in.
    float* imag_plane = features.complex.values.data() + frames * kDfBins;
    // Frames must go in time order because both running means carry from one frame to the next.
    for (std::size_t t = 0; t < frames; ++t) {
        const Complex* row = features.spectrum.data() + t * kBins;
        erb_features(row, widths, erb_state, features.erb.values.data() + t * kBands);
        complex_features(row, complex_state, features.complex.values.data() + t * kDfBins, imag_plane + t * kDfBins);
    }
    return features;
}

std::vector<float> deepfilternet2_synthesize(std::vector<std::complex<float>> spectrum, std::int64_t frames,
                                             std::int64_t length) {
    if (frames < 0 || length < 0 || spectrum.size() != static_cast<std::size_t>(frames) * kBins) {
        throw std::runtime_error("DeepFilterNet2 synthesis spectrum size mismatch");
    }
    const std::size_t count = static_cast<std::size_t>(frames);
    // `length` may not exceed frames x 480: 102 frames allow at most 48960 samples.
    if (static_cast<std::size_t>(length) + kHop > count * kHop + kHop) {
        throw std::runtime_error("DeepFilterNet2 synthesis output is shorter than requested crop");
    }
    std::vector<float> frames_out(count * kFftSize);
    const std::ptrdiff_t real_row = static_cast<std::ptrdiff_t>(kFftSize * sizeof(float));
    const std::ptrdiff_t complex_row = static_cast<std::ptrdiff_t>(kBins * sizeof(Complex));
    audio::rfft_inverse({count, kFftSize}, {complex_row, sizeof(Complex)}, {real_row, sizeof(float)}, 1,
                        spectrum.data(), frames_out.data(), 1.0f, 1);
    // The spectrum was taken by value; swapping it with an empty vector frees its memory before
    // the output buffer is allocated.
    std::vector<std::complex<float>>().swap(spectrum);

    const std::vector<float> window = deepfilternet2_window();
    // output[480 t + k] = y_t[k] + y_{t-1}[480 + k]; the first hop is dropped.
    std::vector<float> output(count * kHop + kHop, 0.0f);
    for (std::size_t t = 0; t < count; ++t) {
        const float* y = frames_out.data() + t * kFftSize;
        for (std::size_t k = 0; k < kHop; ++k) {
            // The synthesis window is applied again, so each sample gets window^2 from two frames,
            // and those squares sum to one.
            output[t * kHop + k] += y[k] * window[k];
            output[(t + 1) * kHop + k] += y[kHop + k] * window[kHop + k];
        }
    }
    // Frame t began at input sample 480 (t - 1), so output index 480 corresponds to input sample
    // 0; for example frame 1's first half lands at output[480, 960) and came from input[0, 480).
    return std::vector<float>(output.begin() + kHop, output.begin() + kHop + length);
}

}  // namespace engine::enhance
