/*
 * Builds triangular filterbanks on the Slaney mel scale, caches one per configuration for the life
 * of the process, and applies a filterbank to batches of [items, bins, frames] spectra. Dense
 * application uses every bin. SparseMelFilterbank records each row's span of non-zero bins and
 * squares magnitudes into power as it sums. Both paths go through apply_rows, which spreads (item,
 * row) pairs over parallel_for workers and accumulates in double with bins ascending, so results
 * do not depend on how the work is split. mel_filterbank_tensor validates a configuration before
 * anything is built from it.
 */
#include "audio/mel_filterbank.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "audio/checked_size.h"
#include "runtime/parallel_for.h"

namespace engine::audio {
namespace {

constexpr float kMelBreak = 15.000001f;        // mel value of 1000 Hz
constexpr float kLinearHzPerMel = 66.666664f;  // 200 / 3
constexpr float kLogStep = 0.068751775f;       // ln(6.4) / 27

// +0 and -0 also compare equal, so they share a cache entry.
bool same_value(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Like ==, except that NaN fields match, so a NaN configuration is cached once.
bool same_config(const MelFilterbankConfig& a, const MelFilterbankConfig& b) {
    return a.sample_rate == b.sample_rate && a.n_fft == b.n_fft && a.n_mels == b.n_mels && same_value(a.fmin, b.fmin) &&
           same_value(a.fmax, b.fmax) && a.slaney_norm == b.slaney_norm;
}

// False when the three-way product cannot be formed or differs from the input length.
bool input_size_matches(const std::vector<float>& input, int64_t batch, int64_t n_freqs, int64_t n_frames) {
    int64_t expected = 0;
    return size_product({batch, n_freqs, n_frames}, expected) && expected == static_cast<int64_t>(input.size());
}

// out[b][m][t] = sum over f in [first(m), last(m)) of weight[m][f] * v(in[b][f][t]) for the
// first out_frames of in_frames frames, in double, f ascending; v squares the input when
// `square` is set (magnitudes to power).
template <bool square, typename RowRange>
FloatTensor apply_rows(const std::vector<float>& input, int64_t batch, int64_t n_freqs, int64_t in_frames,
                       int64_t out_frames, const float* weights, int64_t rows, RowRange row_range,
                       const char* too_large) {
    FloatTensor out;
    out.shape = {batch, rows, out_frames};
    out.values.resize(static_cast<std::size_t>(checked_size_product({batch, rows, out_frames}, too_large)));
    const int64_t items = batch * rows;
    // Rows go out in chunks of about 4096 output values.
    const int64_t grain = std::max<int64_t>(1, 4096 / std::max<int64_t>(1, out_frames));
    // One double accumulator per parallel_for slot, counted by parallel_slots with the same items
    // and grain, so concurrent workers never share one.
    std::vector<std::vector<double>> scratch(runtime::parallel_slots(items, grain, 0));
    runtime::parallel_for(items, grain, 0, [&](std::size_t slot, int64_t begin, int64_t end) {
        std::vector<double>& acc = scratch[slot];
        acc.resize(static_cast<std::size_t>(out_frames));
        for (int64_t bm = begin; bm < end; ++bm) {
            // bm = b * rows + m: with 80 rows, bm 165 is row 5 of item 2, and its output starts at
            // bm * out_frames.
            const int64_t b = bm / rows;
            const int64_t m = bm % rows;
            std::fill(acc.begin(), acc.end(), 0.0);
            const float* w = weights + m * n_freqs;
            const auto [first, last] = row_range(m);
            for (int64_t f = first; f < last; ++f) {
                const double weight = w[f];
                // Input rows are in_frames long, but only their first out_frames values are read.
                const float* in = input.data() + (b * n_freqs + f) * in_frames;
                for (int64_t t = 0; t < out_frames; ++t) {
                    // Squaring happens after widening to double.
                    const double x = in[t];
                    acc[static_cast<std::size_t>(t)] += weight * (square ? x * x : x);
                }
            }
            float* o = out.values.data() + bm * out_frames;
            for (int64_t t = 0; t < out_frames; ++t) o[t] = static_cast<float>(acc[static_cast<std::size_t>(t)]);
        }
    });
    return out;
}

FloatTensor dense_apply(const std::vector<float>& input, int64_t batch, int64_t n_freqs, int64_t n_frames,
                        const float* weights, int64_t rows) {
    // Dense use: every bin of every row, no squaring.
    return apply_rows<false>(
        input, batch, n_freqs, n_frames, n_frames, weights, rows,
        [n_freqs](int64_t) { return std::pair<int64_t, int64_t>(0, n_freqs); }, "MelFilterbank output is too large");
}

}  // namespace

float hz_to_mel_slaney(float hz) {
    // Log above 1000 Hz, linear below: 500 Hz gives 7.5 mel, and 2000 Hz gives about 15 + ln 2 /
    // 0.06875 ≈ 25.08.
    if (hz >= 1000.0f) return kMelBreak + std::log(hz / 1000.0f) / kLogStep;
    return hz / kLinearHzPerMel;
}

float mel_to_hz_slaney(float mel) {
    // Inverse of hz_to_mel_slaney, split at the same break.
    if (mel >= kMelBreak) return 1000.0f * std::exp((mel - kMelBreak) * kLogStep);
    return mel * kLinearHzPerMel;
}

std::vector<float> build_mel_filterbank(const MelFilterbankConfig& config) {
    const int64_t n_mels = config.n_mels;
    const int64_t n_freqs = config.n_fft / 2 + 1;
    const float sample_rate = static_cast<float>(config.sample_rate);
    const float mel_lo = hz_to_mel_slaney(config.fmin);
    // An fmax of 0 or below means sample_rate / 2.
    const float hz_hi = config.fmax > 0.0f ? config.fmax : sample_rate * 0.5f;
    const float mel_hi = hz_to_mel_slaney(hz_hi);

    std::vector<float> hz(static_cast<std::size_t>(n_mels + 2));
    for (int64_t i = 0; i < n_mels + 2; ++i) {
        // n_mels + 2 edges evenly spaced in mel; filter m uses edges m, m + 1 and m + 2.
        const float mel = static_cast<float>(i) * (mel_hi - mel_lo) / static_cast<float>(n_mels + 1) + mel_lo;
        hz[static_cast<std::size_t>(i)] = mel_to_hz_slaney(mel);
    }
    std::vector<float> bins(static_cast<std::size_t>(n_freqs));
    const float half = static_cast<float>(config.n_fft / 2);
    for (int64_t k = 0; k < n_freqs; ++k)
        bins[static_cast<std::size_t>(k)] = sample_rate * 0.5f * static_cast<float>(k) / half;

    std::vector<float> weights(
        static_cast<std::size_t>(checked_size_product({n_mels, n_freqs}, "MelFilterbank config is too large")));
    for (int64_t m = 0; m < n_mels; ++m) {
        const float lower = hz[static_cast<std::size_t>(m)];
        const float centre = hz[static_cast<std::size_t>(m + 1)];
        const float upper = hz[static_cast<std::size_t>(m + 2)];
        // The 1e-12 floors keep the slopes finite when neighbouring edges coincide.
        const float rising = std::max(1e-12f, centre - lower);
        const float falling = std::max(1e-12f, upper - centre);
        // A height of 2 / (upper - lower) gives each triangle unit area.
        const float norm = config.slaney_norm ? 2.0f / std::max(1e-12f, upper - lower) : 1.0f;
        for (int64_t k = 0; k < n_freqs; ++k) {
            const float bin = bins[static_cast<std::size_t>(k)];
            const float up = (bin - lower) / rising;
            const float down = (upper - bin) / falling;
            // The smaller ramp forms the triangle: a bin at the centre gets 1, and one halfway up
            // the rising side gets 0.5.
            float w = std::min(up, down);
            // Negative ramps outside the triangle and NaN ramps become weight 0.
            if (std::isnan(up) || std::isnan(down) || !(w > 0.0f)) w = 0.0f;
            weights[static_cast<std::size_t>(m * n_freqs + k)] = w * norm;
        }
    }
    return weights;
}

const std::vector<float>& cached_mel_filterbank(const MelFilterbankConfig& config) {
    static std::mutex mutex;
    // A std::list leaves existing elements in place as entries are added, so references returned
    // earlier stay valid; entries are never removed.
    static std::list<std::pair<MelFilterbankConfig, std::vector<float>>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    // The search and any build both run under the lock, so a configuration is built once.
    for (const auto& entry : cache)
        if (same_config(entry.first, config)) return entry.second;
    cache.emplace_back(config, build_mel_filterbank(config));
    return cache.back().second;
}

FloatTensor mel_filterbank_tensor(const MelFilterbankConfig& config) {
    // Sizes are checked before the cache is reached, so only positive sizes get built through this
    // path.
    if (config.sample_rate <= 0 || config.n_fft <= 0 || config.n_mels <= 0)
        throw std::runtime_error("MelFilterbank config values must be positive");
    FloatTensor tensor;
    tensor.shape = {config.n_mels, config.n_fft / 2 + 1};
    // The cached vector is copied into the tensor.
    tensor.values = cached_mel_filterbank(config);
    return tensor;
}

// Throws unless the shape is {rows, n_freqs}, the weight count matches, and each row's [begin,
// end) lies inside [0, n_freqs].
void SparseMelFilterbank::check_layout(int64_t n_freqs) const {
    if (shape.size() != 2 || shape[1] != n_freqs)
        throw std::runtime_error("SparseMelFilterbank filterbank shape mismatch");
    const int64_t n_mels = shape[0];
    int64_t count = 0;
    if (n_mels < 0 || !size_product({n_mels, n_freqs}, count) || count != static_cast<int64_t>(weights.size()) ||
        static_cast<int64_t>(row_begin.size()) != n_mels || static_cast<int64_t>(row_end.size()) != n_mels)
        throw std::runtime_error("SparseMelFilterbank metadata shape mismatch");
    for (int64_t m = 0; m < n_mels; ++m) {
        const int64_t begin = row_begin[static_cast<std::size_t>(m)];
        const int64_t end = row_end[static_cast<std::size_t>(m)];
        if (begin < 0 || begin > end || end > n_freqs)
            throw std::runtime_error("SparseMelFilterbank metadata range mismatch");
    }
}

void SparseMelFilterbank::apply_frame(const float* magnitude, float* out, int64_t out_stride) const {
    const int64_t n_mels = shape[0];
    const int64_t n_freqs = shape[1];
    for (int64_t m = 0; m < n_mels; ++m) {
        const float* w = weights.data() + m * n_freqs;
        double acc = 0.0;
        // Only [row_begin, row_end) is read, squared and summed in double in ascending bin order,
        // the same order apply_rows uses, so apply and apply_frame give equal results.
        for (int64_t f = row_begin[static_cast<std::size_t>(m)]; f < row_end[static_cast<std::size_t>(m)]; ++f) {
            const double x = magnitude[f];
            acc += static_cast<double>(w[f]) * (x * x);
        }
        // Outputs are out_stride apart, so passing a frame count writes a column of a row-major
        // [mels, frames] array.
        out[m * out_stride] = static_cast<float>(acc);
    }
}

SparseMelFilterbank make_sparse_mel_filterbank(const MelFilterbankConfig& config) {
    return SparseMelFilterbank(mel_filterbank_tensor(config));
}

FloatTensor apply_mel_filterbank(const std::vector<float>& input, int64_t batch, int64_t n_freqs, int64_t n_frames,
                                 const MelFilterbankConfig& config) {
    // The input size is checked first, then the config through mel_filterbank_tensor, then the bin
    // count.
    if (!input_size_matches(input, batch, n_freqs, n_frames))
        throw std::runtime_error("MelFilterbank input size mismatch");
    const FloatTensor filterbank = mel_filterbank_tensor(config);
    if (n_freqs != filterbank.shape[1]) throw std::runtime_error("MelFilterbank freq_bins mismatch");
    return dense_apply(input, batch, n_freqs, n_frames, filterbank.values.data(), filterbank.shape[0]);
}

FloatTensor apply_custom_mel_filterbank(const std::vector<float>& input, int64_t batch, int64_t n_freqs,
                                        int64_t n_frames, const FloatTensor& filterbank) {
    if (!input_size_matches(input, batch, n_freqs, n_frames))
        throw std::runtime_error("MelFilterbank input size mismatch");
    // The row count sets the output rows; the column count must equal the input bins.
    if (filterbank.shape.size() != 2 || filterbank.shape[1] != n_freqs)
        throw std::runtime_error("MelFilterbank custom filterbank shape mismatch");
    int64_t count = 0;
    if (filterbank.shape[0] < 0 || !size_product({filterbank.shape[0], n_freqs}, count) ||
        count != static_cast<int64_t>(filterbank.values.size()))
        throw std::runtime_error("MelFilterbank custom filterbank value count mismatch");
    return dense_apply(input, batch, n_freqs, n_frames, filterbank.values.data(), filterbank.shape[0]);
}

// Requires positive dimensions and a matching value count, then records each row's first and
// one-past-last non-zero bin: the row 0, 0, 0.3, 0.5, 0 gives begin 2 and end 4.
SparseMelFilterbank::SparseMelFilterbank(const FloatTensor& filterbank) {
    if (filterbank.shape.size() != 2) throw std::runtime_error("SparseMelFilterbank requires rank-2 filterbank");
    const int64_t n_mels = filterbank.shape[0];
    const int64_t n_freqs = filterbank.shape[1];
    int64_t count = 0;
    if (n_mels <= 0 || n_freqs <= 0 || !size_product({n_mels, n_freqs}, count) ||
        count != static_cast<int64_t>(filterbank.values.size()))
        throw std::runtime_error("SparseMelFilterbank filterbank shape mismatch");
    weights = filterbank.values;
    shape = filterbank.shape;
    // n_freqs marks begin as unset until the first non-zero bin replaces it.
    row_begin.assign(static_cast<std::size_t>(n_mels), n_freqs);
    row_end.assign(static_cast<std::size_t>(n_mels), 0);
    for (int64_t m = 0; m < n_mels; ++m) {
        const float* row = weights.data() + m * n_freqs;
        for (int64_t f = 0; f < n_freqs; ++f) {
            if (row[f] == 0.0f) continue;  // NaN compares unequal and counts as a weight
            if (row_begin[static_cast<std::size_t>(m)] == n_freqs) row_begin[static_cast<std::size_t>(m)] = f;
            row_end[static_cast<std::size_t>(m)] = f + 1;
        }
    }
}

FloatTensor SparseMelFilterbank::apply(const std::vector<float>& magnitude, int64_t batch, int64_t n_freqs,
                                       int64_t input_frames, int64_t output_frames) const {
    // output_frames may be below input_frames; only that prefix of each row is read.
    if (batch <= 0 || n_freqs <= 0 || input_frames <= 0 || output_frames <= 0 || output_frames > input_frames ||
        !input_size_matches(magnitude, batch, n_freqs, input_frames))
        throw std::runtime_error("SparseMelFilterbank magnitude input size mismatch");
    // The fields are public, so the layout is rechecked on each call against the input's bin
    // count.
    check_layout(n_freqs);
    const int64_t n_mels = shape[0];

    return apply_rows<true>(
        magnitude, batch, n_freqs, input_frames, output_frames, weights.data(), n_mels,
        [this](int64_t m) {
            const auto i = static_cast<std::size_t>(m);
            return std::pair<int64_t, int64_t>(row_begin[i], row_end[i]);
        },
        "SparseMelFilterbank output is too large");
}

}  // namespace engine::audio
