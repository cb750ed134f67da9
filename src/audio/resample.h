#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine::audio {

struct SincResampleParams {
    int64_t lowpass_filter_width = 6;  // >= 1
    double rolloff = 0.99;             // in (0, 1]
    int32_t kernel_precision = 1;      // 0 double rounded to float, 1 float, else double
    int32_t accumulate_in_double = 0;  // non-zero: each output summed in double
};

// One Hann-windowed sinc kernel: new_step rows (output phases) of kernel_length taps.
struct HannSincKernel {
    int64_t orig_step = 0;
    int64_t new_step = 0;
    int64_t width = 0;
    int64_t kernel_length = 0;
    std::vector<double> taps;
};

struct SoxrResampleOptions {
    int32_t explicit_specs = 1;         // 1: explicit float I/O and one-thread run-time specs
    int32_t length_policy = 2;          // 0 keep, 1 cut to expected, 2 cut or zero-pad to expected
    uint64_t extra_output_samples = 0;  // capacity offered beyond the expected length
    bool require_full_input = true;
    bool require_output = true;
    std::string caller_label = "resample_mono";
    std::string fallback_label = "linear resampling";

    // Writes the fallback warning for `reason`.
    void report_fallback(const std::string& reason) const;
};

// Linear interpolation; llround(n * to / from) outputs. Used for request audio.
std::vector<float> resample_linear_mono(const std::vector<float>& samples, int32_t from_rate, int32_t to_rate);

// Band-limited resampling with a Hann-windowed sinc kernel; ceil(n * new / orig) outputs.
std::vector<float> resample_sinc_hann(const std::vector<float>& samples, int32_t from_rate, int32_t to_rate,
                                      const SincResampleParams& params);
// The cached kernel for the rates and parameters (process-wide, never removed).
const HannSincKernel& torchaudio_hann_kernel(int32_t from_rate, int32_t to_rate, const SincResampleParams& params);

// libsoxr when it is installed; empty when it cannot do the job (the reason
// has then been reported through report_fallback).
std::optional<std::vector<float>> resample_with_soxr(const std::vector<float>& samples, int32_t from_rate,
                                                     int32_t to_rate, const SoxrResampleOptions& options);
// libsoxr's result, else resample_linear_mono.
std::vector<float> resample_mono(const std::vector<float>& samples, int32_t from_rate, int32_t to_rate,
                                 const SoxrResampleOptions& options);

// ceil(length * to / from) in double.
uint64_t expected_resample_length(uint64_t length, int32_t from_rate, int32_t to_rate);

}  // namespace engine::audio
