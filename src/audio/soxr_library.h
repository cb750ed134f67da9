#pragma once

// Run-time binding of libsoxr: the library is looked up by file name once per
// process and used only through the four functions below.

#include <cstddef>
#include <string>
#include <vector>

namespace engine::audio {

// The library's public specification records, mirrored field for field.
struct SoxrIoSpec {
    int itype = 0;  // 0: 32-bit float, interleaved
    int otype = 0;
    double scale = 1.0;
    void* e = nullptr;
    unsigned long flags = 0;
};

struct SoxrQualitySpec {
    double precision = 0.0;
    double phase_response = 0.0;
    double passband_end = 0.0;
    double stopband_begin = 0.0;
    void* e = nullptr;
    unsigned long flags = 0;
};

struct SoxrRuntimeSpec {
    unsigned log2_min_dft_size = 0;
    unsigned log2_large_dft_size = 0;
    unsigned coef_size_kbytes = 0;
    unsigned num_threads = 0;
    void* e = nullptr;
    unsigned long flags = 0;
};

using SoxrOneshotFn = const char* (*)(double input_rate, double output_rate, unsigned num_channels, const void* in,
                                      std::size_t in_length, std::size_t* in_done, void* out, std::size_t out_length,
                                      std::size_t* out_done, const SoxrIoSpec* io_spec,
                                      const SoxrQualitySpec* quality_spec, const SoxrRuntimeSpec* runtime_spec);
using SoxrIoSpecFn = SoxrIoSpec (*)(int itype, int otype);
using SoxrQualitySpecFn = SoxrQualitySpec (*)(unsigned long recipe, unsigned long flags);
using SoxrRuntimeSpecFn = SoxrRuntimeSpec (*)(unsigned num_threads);

struct SoxrLibrary {
    void* handle = nullptr;  // null when no usable library was found
    SoxrOneshotFn soxr_oneshot = nullptr;
    SoxrIoSpecFn soxr_io_spec = nullptr;
    SoxrQualitySpecFn soxr_quality_spec = nullptr;
    SoxrRuntimeSpecFn soxr_runtime_spec = nullptr;

    SoxrLibrary() = default;
    SoxrLibrary(const SoxrLibrary&) = delete;
    SoxrLibrary& operator=(const SoxrLibrary&) = delete;
    ~SoxrLibrary();
};

// Handle of the first name that loads, or null.
void* load_first_library(const std::vector<std::string>& names);
// The process-wide binding, loaded on first call.
const SoxrLibrary& load_soxr_library();
// True when explicit_specs is 0 or both specification constructors are present.
bool soxr_symbols_ready(const SoxrLibrary& library, int explicit_specs);

// The binding the resampler uses: load_soxr_library(), unless a test has put
// another in its place with ScopedSoxrLibraryOverride.
const SoxrLibrary& active_soxr_library();

// Test seam: while alive, the resampler uses `library` (for instance an empty
// one, to exercise the fallback). Not for concurrent use with resampling.
class ScopedSoxrLibraryOverride {
public:
    explicit ScopedSoxrLibraryOverride(const SoxrLibrary& library);
    ~ScopedSoxrLibraryOverride();
    ScopedSoxrLibraryOverride(const ScopedSoxrLibraryOverride&) = delete;
    ScopedSoxrLibraryOverride& operator=(const ScopedSoxrLibraryOverride&) = delete;

private:
    const SoxrLibrary* previous_;
};

}  // namespace engine::audio
