/*
 * Converts mono float sample streams between integer sample rates by linear interpolation, by a
 * polyphase Hann-windowed sinc filter, or by one call into a dynamically loaded libsoxr. The sinc
 * path reduces the rates by their gcd, builds a table of taps per output phase once per parameter
 * set, caches it for the process, and computes blocks of outputs in parallel from that table. The
 * libsoxr path returns no value and logs a warning when the library or its symbols are missing or
 * the call fails, and resample_mono then falls back to linear interpolation. Every path checks the
 * rates and bounds output sizes before allocating.
 */
#include "audio/resample.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "audio/soxr_library.h"
#include "runtime/logging.h"
#include "runtime/parallel_for.h"

namespace engine::audio {
namespace {

// Refused sizes: more output samples than this (16 GiB of floats) or a kernel
// with more taps than this (128 MiB of doubles) can only come from absurd rates.
constexpr double kMaxOutputSamples = 4294967296.0;
constexpr double kMaxKernelTaps = 16777216.0;
constexpr double kPi = 3.14159265358979323846;

std::string rate_pair(int32_t from_rate, int32_t to_rate) {
    return std::to_string(from_rate) + " Hz to " + std::to_string(to_rate) + " Hz";
}

// Written as !(samples <= limit) so a NaN size is refused as well as an oversized one.
void check_output_size(double samples, const char* who, int32_t from_rate, int32_t to_rate) {
    if (!(samples <= kMaxOutputSamples))
        throw std::runtime_error(std::string(who) + " output is too large for " + rate_pair(from_rate, to_rate));
}

// Every parameter that changes the taps is part of the key; rolloff is compared exactly, so
// rolloffs differing in the last bit get separate kernels.
struct KernelKey {
    int32_t from_rate;
    int32_t to_rate;
    int64_t lowpass_filter_width;
    double rolloff;
    int32_t kernel_precision;

    bool operator==(const KernelKey& o) const {
        return from_rate == o.from_rate && to_rate == o.to_rate && lowpass_filter_width == o.lowpass_filter_width &&
               rolloff == o.rolloff && kernel_precision == o.kernel_precision;
    }
};

struct KernelKeyHash {
    std::size_t operator()(const KernelKey& k) const {
        // from_rate fills the upper 32 bits and to_rate the lower 32, so the rate pair forms one
        // distinct integer before the other fields are mixed in.
        std::size_t h =
            std::hash<int64_t>()((static_cast<int64_t>(k.from_rate) << 32) ^ static_cast<uint32_t>(k.to_rate));
        auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(std::hash<int64_t>()(k.lowpass_filter_width));
        mix(std::hash<double>()(k.rolloff));
        mix(std::hash<int32_t>()(k.kernel_precision));
        return h;
    }
};

std::unique_ptr<HannSincKernel> build_kernel(int32_t from_rate, int32_t to_rate, const SincResampleParams& params) {
    // Rates are reduced by their gcd: 44100 to 16000 gives orig = 441 and next = 160. With lowpass
    // width 6 and rolloff 0.99, base = 160 * 0.99 = 158.4 and width = ceil(441 * 6 / 158.4) =
    // ceil(16.70) = 17 input samples on each side.
    const int64_t g = std::gcd(static_cast<int64_t>(from_rate), static_cast<int64_t>(to_rate));
    const int64_t orig = from_rate / g;
    const int64_t next = to_rate / g;
    const double lpw = static_cast<double>(params.lowpass_filter_width);
    const double base = static_cast<double>(std::min(orig, next)) * params.rolloff;
    const double width_d = std::ceil(static_cast<double>(orig) * lpw / base);
    // The table has next rows of orig + 2 * width taps, 160 * 475 = 76000 in the example; the
    // bound is checked in double before anything is converted or allocated.
    const double taps_d = static_cast<double>(next) * (static_cast<double>(orig) + 2.0 * width_d);
    if (!(taps_d <= kMaxKernelTaps))
        throw std::runtime_error("torchaudio Hann resampling kernel is too large for " + rate_pair(from_rate, to_rate));

    auto kernel = std::make_unique<HannSincKernel>();
    kernel->orig_step = orig;
    kernel->new_step = next;
    kernel->width = static_cast<int64_t>(width_d);
    kernel->kernel_length = orig + 2 * kernel->width;
    kernel->taps.resize(static_cast<std::size_t>(next * kernel->kernel_length));
    // Each tap is multiplied by base / orig, 158.4 / 441 in the example.
    const double scale = base / static_cast<double>(orig);
    // Tap k of row j weights input sample b * orig - width + k for output b * next + j; u is their
    // distance in input samples, (k - width) - j * orig / next, times base / orig, clamped to the
    // window half-width lpw.
    for (int64_t j = 0; j < next; ++j) {
        for (int64_t k = 0; k < kernel->kernel_length; ++k) {
            double tap;
            // Precision 1 computes each tap entirely in float, in this operation order, and stores
            // the float result in the double table.
            if (params.kernel_precision == 1) {
                const float lpw_f = static_cast<float>(params.lowpass_filter_width);
                float u = (static_cast<float>(k - kernel->width) / static_cast<float>(orig) -
                           static_cast<float>(j) / static_cast<float>(next)) *
                          static_cast<float>(base);
                u = std::clamp(u, -lpw_f, lpw_f);
                const float angle = u * static_cast<float>(kPi);
                const float window_cos = std::cos(angle / lpw_f * 0.5f);
                const float sinc = angle == 0.0f ? 1.0f : std::sin(angle) / angle;
                tap = window_cos * (sinc * window_cos) * static_cast<float>(scale);
            } else {
                double u = (static_cast<double>(k - kernel->width) / static_cast<double>(orig) -
                            static_cast<double>(j) / static_cast<double>(next)) *
                           base;
                u = std::clamp(u, -lpw, lpw);
                const double angle = u * kPi;
                // cos squared of angle / (2 * lpw) is a Hann window over [-lpw, lpw], 1 at u = 0
                // and 0 at the clamped ends; the sinc is set to 1 at angle 0 to avoid 0 / 0.
                const double window_cos = std::cos(angle / lpw * 0.5);
                const double sinc = angle == 0.0 ? 1.0 : std::sin(angle) / angle;
                tap = sinc * (window_cos * window_cos) * scale;
                // Precision 0 computes in double and rounds the tap to float; any other value
                // keeps full double taps.
                if (params.kernel_precision == 0) tap = static_cast<float>(tap);
            }
            kernel->taps[static_cast<std::size_t>(j * kernel->kernel_length + k)] = tap;
        }
    }
    return kernel;
}

// Computes up to new_step outputs of one block: output block * new_step + j is the dot product of
// row j's non-zero range with the input starting at block * orig_step - width. Acc is the
// accumulator type and Tap the table type.
template <typename Acc, typename Tap>
void sinc_block(const float* in, int64_t n, const Tap* taps, const HannSincKernel& kernel,
                const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t block, int64_t m, float* out) {
    const int64_t start = block * kernel.orig_step - kernel.width;
    for (int64_t j = 0; j < kernel.new_step; ++j) {
        const int64_t i = block * kernel.new_step + j;
        // The last block may be partial; outputs at or beyond m are not written.
        if (i >= m) return;
        const Tap* row = taps + j * kernel.kernel_length;
        const int64_t first = ranges[static_cast<std::size_t>(j)].first;
        const int64_t last = ranges[static_cast<std::size_t>(j)].second;
        Acc acc = 0;
        // Fast path when all of row j's non-zero taps fall inside the input; otherwise each tap is
        // bounds-checked and samples outside [0, n) count as zero.
        if (start + first >= 0 && start + last <= n) {
            const float* x = in + start;
            for (int64_t k = first; k < last; ++k) acc += static_cast<Acc>(x[k]) * static_cast<Acc>(row[k]);
        } else {
            for (int64_t k = first; k < last; ++k) {
                const int64_t at = start + k;
                if (at >= 0 && at < n) acc += static_cast<Acc>(in[at]) * static_cast<Acc>(row[k]);
            }
        }
        out[i] = static_cast<float>(acc);
    }
}

}  // namespace

std::vector<float> resample_linear_mono(const std::vector<float>& samples, int32_t from_rate, int32_t to_rate) {
    if (from_rate < 1 || to_rate < 1) throw std::runtime_error("linear mono resampling requires positive sample rates");
    // Equal rates and empty input return a copy of the input without any size check.
    if (from_rate == to_rate || samples.empty()) return samples;
    const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    const double length = ratio * static_cast<double>(samples.size());
    check_output_size(length, "linear mono resampling", from_rate, to_rate);
    // m = llround(ratio * size): 3 samples from 1 Hz to 2 Hz give 6 outputs at x = 0, 0.5, ...,
    // 2.5, and the last one blends samples[2] with itself because k + 1 is clamped to the last
    // index.
    const std::size_t m = static_cast<std::size_t>(std::llround(length));
    const std::size_t last = samples.size() - 1;
    std::vector<float> out(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double x = static_cast<double>(i) / ratio;
        const double k_d = std::floor(x);
        const std::size_t k = std::min(static_cast<std::size_t>(k_d), last);
        const float frac = static_cast<float>(x - k_d);
        out[i] = (1.0f - frac) * samples[k] + frac * samples[std::min(k + 1, last)];
    }
    return out;
}

const HannSincKernel& torchaudio_hann_kernel(int32_t from_rate, int32_t to_rate, const SincResampleParams& params) {
    if (params.lowpass_filter_width < 1)
        throw std::runtime_error("torchaudio Hann resampling requires positive lowpass filter width");
    if (!(params.rolloff > 0.0 && params.rolloff <= 1.0))
        throw std::runtime_error("torchaudio Hann resampling requires rolloff in (0, 1]");
    if (from_rate < 1 || to_rate < 1)
        throw std::runtime_error("torchaudio Hann resampling requires positive sample rates");

    // Entries are never erased and each kernel is owned through a unique_ptr, so the returned
    // reference stays valid across later insertions and rehashes.
    static std::mutex mutex;
    static std::unordered_map<KernelKey, std::unique_ptr<HannSincKernel>, KernelKeyHash> cache;
    const KernelKey key{from_rate, to_rate, params.lowpass_filter_width, params.rolloff, params.kernel_precision};
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = cache.find(key);
        if (it != cache.end()) return *it->second;
    }
    // Other keys are not blocked while a large table is built; two threads may build the same key,
    // and emplace keeps the first while the other kernel is discarded.
    auto kernel = build_kernel(from_rate, to_rate, params);  // outside the lock
    std::lock_guard<std::mutex> lock(mutex);
    auto inserted = cache.emplace(key, std::move(kernel));  // the first insertion wins
    return *inserted.first->second;
}

std::vector<float> resample_sinc_hann(const std::vector<float>& samples, int32_t from_rate, int32_t to_rate,
                                      const SincResampleParams& params) {
    if (from_rate < 1 || to_rate < 1)
        throw std::runtime_error("torchaudio Hann resampling requires positive sample rates");
    if (from_rate == to_rate || samples.empty()) return samples;
    const HannSincKernel& kernel = torchaudio_hann_kernel(from_rate, to_rate, params);

    const int64_t n = static_cast<int64_t>(samples.size());
    int64_t product = 0;
    // n * new_step is formed with overflow detection before the conversion to double, since it can
    // exceed int64 for long inputs and large reduced rates.
    if (__builtin_mul_overflow(n, kernel.new_step, &product))
        throw std::runtime_error("torchaudio Hann resampling output is too large for " + rate_pair(from_rate, to_rate));
    // m = ceil(n * new_step / orig_step): 1000 samples from 44100 Hz to 16000 Hz give ceil(160000
    // / 441) = ceil(362.8) = 363.
    const double m_d = std::ceil(static_cast<double>(product) / static_cast<double>(kernel.orig_step));
    check_output_size(m_d, "torchaudio Hann resampling", from_rate, to_rate);
    const int64_t m = static_cast<int64_t>(m_d);

    std::vector<std::pair<int64_t, int64_t>> ranges(static_cast<std::size_t>(kernel.new_step));
    // [first, last) spans each row's non-zero taps so the dot products skip leading and trailing
    // zeros; a row of all zeros gets an empty range and outputs 0.
    for (int64_t j = 0; j < kernel.new_step; ++j) {
        const double* row = kernel.taps.data() + j * kernel.kernel_length;
        int64_t first = 0;
        while (first < kernel.kernel_length && row[first] == 0.0) ++first;  // NaN counts as non-zero
        int64_t last = kernel.kernel_length;
        while (last > first && row[last - 1] == 0.0) --last;
        ranges[static_cast<std::size_t>(j)] = {first, last};
    }

    std::vector<float> out(static_cast<std::size_t>(m));
    // One block per new_step outputs: 363 outputs with new_step 160 give 3 blocks, the last
    // holding 43, and the grain is 4096 / 160 = 25 blocks.
    const int64_t blocks = (m + kernel.new_step - 1) / kernel.new_step;
    // Blocks go out in chunks of about 4096 output samples.
    const int64_t grain = std::max<int64_t>(1, 4096 / kernel.new_step);
    // With accumulate_in_double set, double taps and a double accumulator are used; otherwise the
    // taps are copied to float once per call and summed in float. Blocks write disjoint outputs,
    // so chunks need no locking.
    if (params.accumulate_in_double != 0) {
        runtime::parallel_for(blocks, grain, 0, [&](std::size_t, int64_t first, int64_t last) {
            for (int64_t b = first; b < last; ++b)
                sinc_block<double>(samples.data(), n, kernel.taps.data(), kernel, ranges, b, m, out.data());
        });
    } else {
        const std::vector<float> taps(kernel.taps.begin(), kernel.taps.end());
        runtime::parallel_for(blocks, grain, 0, [&](std::size_t, int64_t first, int64_t last) {
            for (int64_t b = first; b < last; ++b)
                sinc_block<float>(samples.data(), n, taps.data(), kernel, ranges, b, m, out.data());
        });
    }
    return out;
}

uint64_t expected_resample_length(uint64_t length, int32_t from_rate, int32_t to_rate) {
    if (from_rate < 1 || to_rate < 1) throw std::runtime_error("resampling requires positive sample rates");
    // ceil(length * to / from) in double; the check refuses 2^64 and above, and NaN, before the
    // conversion to uint64.
    const double expected =
        std::ceil(static_cast<double>(length) * static_cast<double>(to_rate) / static_cast<double>(from_rate));
    if (!(expected < 18446744073709551616.0)) throw std::runtime_error("resampled length is too large");
    return static_cast<uint64_t>(expected);
}

void SoxrResampleOptions::report_fallback(const std::string& reason) const {
    runtime::write_log(
        runtime::LogLevel::Warning, "audio.resample.soxr",
        caller_label + " libsoxr resampling unavailable; falling back to " + fallback_label + ": " + reason);
}

std::optional<std::vector<float>> resample_with_soxr(const std::vector<float>& samples, int32_t from_rate,
                                                     int32_t to_rate, const SoxrResampleOptions& options) {
    if (from_rate < 1 || to_rate < 1) throw std::runtime_error("soxr resampling requires positive sample rates");
    if (from_rate == to_rate || samples.empty()) return samples;

    const SoxrLibrary& library = active_soxr_library();
    // A missing soxr_oneshot or soxr_quality_spec means the library cannot be used; the caller
    // gets no value and a warning naming caller_label and fallback_label.
    if (library.soxr_oneshot == nullptr || library.soxr_quality_spec == nullptr) {
        options.report_fallback("library was not found");
        return std::nullopt;
    }
    if (options.explicit_specs != 0 && !soxr_symbols_ready(library, options.explicit_specs)) {
        options.report_fallback("required symbols were not resolved");
        return std::nullopt;
    }

    // The zero-filled buffer holds the expected length plus extra_output_samples; the sum is
    // bounded in double first so the integer addition stays within the checked size.
    const uint64_t expected = expected_resample_length(samples.size(), from_rate, to_rate);
    const double capacity_d = static_cast<double>(expected) + static_cast<double>(options.extra_output_samples);
    check_output_size(capacity_d, "soxr resampling", from_rate, to_rate);
    const std::size_t capacity = static_cast<std::size_t>(expected + options.extra_output_samples);
    std::vector<float> out(capacity, 0.0f);

    const SoxrQualitySpec quality = library.soxr_quality_spec(4, 0);  // high quality (20-bit), no flags
    SoxrIoSpec io;
    SoxrRuntimeSpec runtime_spec;
    const SoxrIoSpec* io_ptr = nullptr;
    const SoxrRuntimeSpec* runtime_ptr = nullptr;
    // With explicit_specs set, io and runtime specs are built and passed; otherwise null pointers
    // are passed for both.
    if (options.explicit_specs != 0) {
        io = library.soxr_io_spec(0, 0);
        runtime_spec = library.soxr_runtime_spec(1);
        io_ptr = &io;
        runtime_ptr = &runtime_spec;
    }
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const char* error =
        library.soxr_oneshot(static_cast<double>(from_rate), static_cast<double>(to_rate), 1, samples.data(),
                             samples.size(), &consumed, out.data(), capacity, &produced, io_ptr, &quality, runtime_ptr);
    // An error string, or an unmet consumption or output requirement, becomes a logged fallback
    // instead of an exception.
    if (error != nullptr) {
        options.report_fallback(error);
        return std::nullopt;
    }
    if (options.require_full_input && consumed != samples.size()) {
        options.report_fallback("input was not fully consumed");
        return std::nullopt;
    }
    if (options.require_output && produced == 0) {
        options.report_fallback("no output samples were produced");
        return std::nullopt;
    }
    // Output is cut to what soxr produced; length_policy 1 then trims to the expected length, 2
    // trims or zero-pads to exactly the expected length, and other values keep the produced
    // length.
    out.resize(std::min(produced, capacity));
    if (options.length_policy == 1 && out.size() > expected) out.resize(static_cast<std::size_t>(expected));
    if (options.length_policy == 2) out.resize(static_cast<std::size_t>(expected), 0.0f);
    return out;
}

std::vector<float> resample_mono(const std::vector<float>& samples, int32_t from_rate, int32_t to_rate,
                                 const SoxrResampleOptions& options) {
    // Any returned value, including the copy for equal rates or empty input, is used as is; only a
    // fallback runs linear interpolation.
    if (auto result = resample_with_soxr(samples, from_rate, to_rate, options)) return std::move(*result);
    return resample_linear_mono(samples, from_rate, to_rate);
}

}  // namespace engine::audio
