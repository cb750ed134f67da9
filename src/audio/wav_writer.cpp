/*
 * Turns interleaved float samples into a RIFF/WAVE byte stream and writes it through an atomic
 * output file, with an optional peak limiter and TPDF dither on the way. write_wav checks every
 * header field and refuses non-finite samples before it opens the output. It runs
 * apply_peak_limiter on a private copy if asked, then builds the header with wav_header and
 * streams encode_samples output in fixed-size blocks. One uint64 dither state is carried through
 * all blocks, so the dither sequence depends only on the seed and the sample order, not on the
 * block size. The two public write_wav_file overloads differ only in how the output file is
 * opened.
 */
#include "audio/wav_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "audio/finite_samples.h"
#include "spec/atomic_output_file.h"

namespace engine::audio {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDefaultSeed = 0x9e3779b97f4a7c15ULL;
// With the largest header (50 bytes of RIFF payload besides the data, for float32), the RIFF size
// field is at most 4294967231 + 50 = 4294967281, which still fits a uint32.
constexpr uint64_t kMaxDataBytes = 4294967231ULL;  // keeps the RIFF size within 32 bits
// Samples encoded per write, which bounds the staging string to 128 KiB for pcm16, 192 KiB for
// pcm24 and 256 KiB for float32, plus the header in the first block.
constexpr std::size_t kBlockSamples = 1 << 16;

// Little-endian writers that emit only the low 16 or 32 bits of v, so values that must fit are
// range-checked by the callers first.
void put_u16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_u32(std::string& out, uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Accepts only the enumerators' values 0 to 2, so an out-of-range value cast in from elsewhere is
// refused before any size arithmetic.
bool valid_format(WavSampleFormat format) {
    const auto v = static_cast<int32_t>(format);
    return v >= 0 && v <= 2;
}

// Sizes are derived from the total sample count rather than from encoded bytes, so the header can
// be emitted before any sample is encoded. Float output uses format tag 3 with an 18-byte fmt
// chunk and a fact chunk, and PCM uses tag 1 with a 16-byte fmt chunk.
std::string wav_header(WavSampleFormat format, int32_t sample_rate, int32_t channels, uint64_t sample_count) {
    const uint32_t bits = static_cast<uint32_t>(wav_bits_per_sample(format));
    const uint64_t data_bytes = sample_count * bits / 8;
    const bool is_float = format == WavSampleFormat::float32;
    std::string h;
    h += "RIFF";
    // RIFF size counts everything after this field: 4 (WAVE) + 8 + 16 (fmt) + 8 (data header) = 36
    // for PCM, plus 2 for cbSize and 12 for the fact chunk = 50 for float.
    put_u32(h, data_bytes + (is_float ? 50 : 36));
    h += "WAVE";
    h += "fmt ";
    put_u32(h, is_float ? 18 : 16);
    put_u16(h, is_float ? 3 : 1);
    put_u16(h, static_cast<uint32_t>(channels));
    put_u32(h, static_cast<uint32_t>(sample_rate));
    // Byte rate, e.g. 48000 Hz stereo pcm16 gives 48000 * 2 * 16 / 8 = 192000; the next field,
    // block align, is then 2 * 16 / 8 = 4.
    put_u32(h, static_cast<uint64_t>(sample_rate) * static_cast<uint64_t>(channels) * bits / 8);
    put_u16(h, static_cast<uint32_t>(channels) * bits / 8);
    put_u16(h, bits);
    if (is_float) {
        put_u16(h, 0);  // cbSize
        h += "fact";
        put_u32(h, 4);
        // The fact chunk holds frames per channel: 96000 interleaved stereo samples give 48000.
        put_u32(h, sample_count / static_cast<uint64_t>(channels));
    }
    h += "data";
    put_u32(h, data_bytes);
    return h;
}

// Samples are finite here (checked before anything is written).
float clamp_pcm(float x) {
    if (!(x < 1.0f)) return 1.0f;
    if (!(x > -1.0f)) return -1.0f;
    return x;
}

// float32 copies each sample's raw bytes in host order. PCM formats clamp to ±1, scale by the
// positive full-scale value and optionally add dither in least-significant-bit units. They then
// round to nearest and clamp again, because dither can push a value past full scale. Each dithered
// sample advances state by two draws.
void encode_samples(std::string& out, const float* samples, std::size_t count, WavSampleFormat format, bool dither,
                    uint64_t& state) {
    for (std::size_t i = 0; i < count; ++i) {
        if (format == WavSampleFormat::float32) {
            char bytes[4];
            std::memcpy(bytes, samples + i, 4);
            out.append(bytes, 4);
            continue;
        }
        const float x = clamp_pcm(samples[i]);
        const bool pcm16 = format == WavSampleFormat::pcm16;
        // Scaling by 32767 rather than 32768 keeps +1.0 representable; -1.0 maps to -32767, so
        // -32768 is reached only through dither.
        float v = x * (pcm16 ? 32767.0f : 8388607.0f);
        if (dither) v += tpdf_dither_sample(state);
        long value = std::lrintf(v);
        if (pcm16) {
            // Example: x = 1.0 with dither +0.7 gives 32767.7, which rounds to 32768 and is
            // clamped back to 32767.
            value = std::clamp<long>(value, -32768, 32767);
            put_u16(out, static_cast<uint32_t>(value) & 0xFFFF);
        } else {
            value = std::clamp<long>(value, -8388608, 8388607);
            // Converting a negative long to uint32 keeps its two's-complement bits, so the low
            // three bytes are the 24-bit signed value, e.g. -1 becomes FF FF FF.
            const uint32_t u = static_cast<uint32_t>(value);
            out.push_back(static_cast<char>(u & 0xFF));
            out.push_back(static_cast<char>((u >> 8) & 0xFF));
            out.push_back(static_cast<char>((u >> 16) & 0xFF));
        }
    }
}

// One SplitMix64 step: it advances state by a fixed increment and mixes the result, so the same
// starting state always yields the same output sequence.
uint64_t splitmix_next(uint64_t& state) {
    state += kDefaultSeed;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Centred running mean over [i - s, i + s] clipped to the signal.
std::vector<float> centred_mean(const std::vector<float>& in, int64_t s) {
    const int64_t n = static_cast<int64_t>(in.size());
    // Prefix sums are kept in double so that subtracting two large running totals keeps float
    // precision; prefix[k] is the sum of the first k inputs.
    std::vector<double> prefix(in.size() + 1, 0.0);
    for (int64_t i = 0; i < n; ++i)
        prefix[static_cast<std::size_t>(i + 1)] = prefix[static_cast<std::size_t>(i)] + in[static_cast<std::size_t>(i)];
    std::vector<float> out(in.size());
    for (int64_t i = 0; i < n; ++i) {
        // Near the edges the window shrinks and the divisor follows it, e.g. in = {1, 2, 3} with s
        // = 1 gives {1.5, 2, 2.5}.
        const int64_t lo = std::max<int64_t>(i - s, 0);
        const int64_t hi = std::min<int64_t>(i + s + 1, n);
        out[static_cast<std::size_t>(i)] =
            static_cast<float>((prefix[static_cast<std::size_t>(hi)] - prefix[static_cast<std::size_t>(lo)]) /
                               static_cast<double>(hi - lo));
    }
    return out;
}

}  // namespace

// Throws for any value outside the three enumerators, since the switch has no default.
int32_t wav_bits_per_sample(WavSampleFormat format) {
    switch (format) {
        case WavSampleFormat::pcm16:
            return 16;
        case WavSampleFormat::pcm24:
            return 24;
        case WavSampleFormat::float32:
            return 32;
    }
    throw std::runtime_error("unknown WAV sample format");
}

const char* wav_sample_format_name(WavSampleFormat format) {
    switch (format) {
        case WavSampleFormat::pcm16:
            return "pcm16";
        case WavSampleFormat::pcm24:
            return "pcm24";
        case WavSampleFormat::float32:
            return "float32";
    }
    throw std::runtime_error("unknown WAV sample format");
}

// Keeps the top 24 bits of the draw and divides by 2^24, so every result is an exact float in [0,
// 1 - 2^-24].
float splitmix_uniform(uint64_t& state) { return static_cast<float>(splitmix_next(state) >> 40) / 16777216.0f; }

// The difference of two independent uniforms has a triangular distribution centred on 0;
// encode_samples adds it after scaling, so its unit is one least significant bit.
float tpdf_dither_sample(uint64_t& state) {
    const float u1 = splitmix_uniform(state);
    const float u2 = splitmix_uniform(state);
    return u1 - u2;
}

void write_u24_le(std::ostream& out, int32_t value) {
    const uint32_t u = static_cast<uint32_t>(value);
    const char bytes[3] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                           static_cast<char>((u >> 16) & 0xFF)};
    out.write(bytes, 3);
}

// Computes, per frame, the gain that brings the largest channel magnitude down to the ceiling, and
// spreads each dip over neighbouring frames with a sliding minimum. It then smooths the gain with
// two box filters and multiplies every channel of a frame by the same gain, so channel ratios
// within a frame are kept.
float apply_peak_limiter(std::vector<float>& samples, int32_t channels, int32_t sample_rate,
                         const LimiterParams& params) {
    if (channels <= 0) throw std::runtime_error("limiter channel count must be positive");
    if (sample_rate <= 0) throw std::runtime_error("limiter sample rate must be positive");
    if (!(params.ceiling > 0.0f)) throw std::runtime_error("limiter ceiling must be positive");
    if (samples.size() % static_cast<std::size_t>(channels) != 0)
        throw std::runtime_error("limiter sample count must be divisible by channel count");
    const int64_t frames = static_cast<int64_t>(samples.size() / static_cast<std::size_t>(channels));
    // Empty input is accepted and reports no reduction.
    if (frames == 0) return 0.0f;

    std::vector<float> gain(static_cast<std::size_t>(frames), 1.0f);
    bool limited = false;
    for (int64_t i = 0; i < frames; ++i) {
        float peak = 0.0f;
        for (int32_t c = 0; c < channels; ++c) {
            const float x = samples[static_cast<std::size_t>(i * channels + c)];
            // NaN samples are skipped when finding the peak; an infinite sample gives that frame a
            // gain of 0.
            if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
        }
        if (params.ceiling < peak) {
            // Example: ceiling 0.995 and peak 1.99 give a gain of 0.5 for that frame.
            gain[static_cast<std::size_t>(i)] = params.ceiling / peak;
            limited = true;
        }
    }
    // If no frame exceeds the ceiling, the samples are left untouched.
    if (!limited) return 0.0f;

    const double window = static_cast<double>(sample_rate) * params.window_seconds;
    int64_t h = 1;
    // Hold half-width h in frames: 48000 Hz * 0.005 s gives 240, capped at the frame count. A
    // window below one frame (or NaN) leaves h = 1, and the smoothing half-width s is h / 2 but at
    // least 1.
    if (window >= 1.0) h = std::max<int64_t>(1, std::llround(std::min(window, static_cast<double>(frames))));
    const int64_t s = std::max<int64_t>(h / 2, 1);

    // Sliding minimum over [i - h, i + h] with a monotone queue of frame indices.
    std::vector<float> held(static_cast<std::size_t>(frames));
    // The deque holds indices whose gains strictly increase from front to back, so its front is
    // the window minimum; each index is pushed and popped at most once, which keeps the pass
    // linear.
    std::deque<int64_t> queue;
    int64_t next = 0;
    for (int64_t i = 0; i < frames; ++i) {
        for (; next < frames && next <= i + h; ++next) {
            while (!queue.empty() &&
                   gain[static_cast<std::size_t>(queue.back())] >= gain[static_cast<std::size_t>(next)])
                queue.pop_back();
            queue.push_back(next);
        }
        while (queue.front() < i - h) queue.pop_front();
        // The queue is not empty here, because the last index pushed is at least i and has not
        // been dropped from the front.
        held[static_cast<std::size_t>(i)] = gain[static_cast<std::size_t>(queue.front())];
    }
    // Two passes of a centred mean make the gain ramp into and out of each held dip over
    // neighbouring frames instead of stepping.
    const std::vector<float> smoothed = centred_mean(centred_mean(held, s), s);

    float smallest = 1.0f;
    for (int64_t i = 0; i < frames; ++i) {
        // Taking the minimum with the frame's own gain ensures that no frame ends above the
        // ceiling, whatever the smoothing did; the clamp keeps the gain within [0, 1].
        const float g =
            std::clamp(std::min(smoothed[static_cast<std::size_t>(i)], gain[static_cast<std::size_t>(i)]), 0.0f, 1.0f);
        smallest = std::min(smallest, g);
        for (int32_t c = 0; c < channels; ++c) samples[static_cast<std::size_t>(i * channels + c)] *= g;
    }
    if (smallest <= 0.0f) return std::numeric_limits<float>::infinity();
    // Largest reduction in dB: a smallest gain of 0.5 gives about 6.02.
    return -20.0f * std::log10(smallest);
}

namespace {

// Checks the arguments before the target is touched, then writes through the
// output `open` makes.
template <class Open>
void write_wav(const fs::path& shown, int32_t sample_rate, int32_t channels, const std::vector<float>& samples,
               const WavWriteOptions& options, Open open) {
    if (sample_rate <= 0) throw std::runtime_error("sample rate must be positive");
    if (channels <= 0) throw std::runtime_error("channel count must be positive");
    if (samples.size() % static_cast<std::size_t>(channels) != 0)
        throw std::runtime_error("audio sample count must be divisible by channel count");
    if (!valid_format(options.format)) throw std::runtime_error("unknown WAV sample format");
    const uint64_t bits = static_cast<uint64_t>(wav_bits_per_sample(options.format));
    // These checks mirror the header fields: block align must fit 16 bits, the byte rate 32 bits
    // and the RIFF size 32 bits. For example, pcm24 allows at most 65535 / 3 = 21845 channels.
    if (static_cast<uint64_t>(channels) * bits / 8 > 0xFFFF)
        throw std::runtime_error("channel count does not fit the WAV header (" + std::to_string(channels) + ")");
    const uint64_t byte_rate = static_cast<uint64_t>(sample_rate) * static_cast<uint64_t>(channels) * bits / 8;
    if (byte_rate > 0xFFFFFFFFULL)
        throw std::runtime_error("WAV byte rate does not fit the header (" + std::to_string(byte_rate) + ")");
    const uint64_t data_bytes = static_cast<uint64_t>(samples.size()) * bits / 8;
    if (data_bytes > kMaxDataBytes)
        throw std::runtime_error("WAV data chunk exceeds the 4 GiB RIFF limit (" + std::to_string(data_bytes) +
                                 " bytes)");
    // No encoding holds NaN or infinity as a level; clamping would turn them
    // into full-scale samples.
    const std::size_t bad = first_non_finite_sample(samples.data(), samples.size());
    if (bad != samples.size())
        throw std::runtime_error(non_finite_sample_message("WAV output " + shown.string(), bad, samples[bad]));

    // The caller's samples are never modified; limiting works on a copy, and only when limiter is
    // exactly 1.
    std::vector<float> limited_copy;
    if (options.limiter == 1) {
        limited_copy = samples;
        apply_peak_limiter(limited_copy, channels, sample_rate, options.limiter_params);
    }
    const std::vector<float>& source = options.limiter == 1 ? limited_copy : samples;
    // Dither applies only to PCM formats and only when dither is exactly 1.
    const bool dither = options.dither == 1 && options.format != WavSampleFormat::float32;
    // A seed of 0 is remapped to the default, and the state then carries across every block, so
    // the same seed and input give identical bytes.
    uint64_t state = options.dither_seed == 0 ? kDefaultSeed : options.dither_seed;

    // Written beside the target and renamed into place.
    spec::AtomicOutputFile out = open();
    // The header goes into the first block so it shares the first write with the first encoded
    // samples; its sizes come from samples.size(), which equals source.size().
    std::string block = wav_header(options.format, sample_rate, channels, samples.size());
    for (std::size_t start = 0; start < source.size(); start += kBlockSamples) {
        const std::size_t count = std::min(kBlockSamples, source.size() - start);
        encode_samples(block, source.data() + start, count, options.format, dither, state);
        out.write(block);
        block.clear();
    }
    // With no samples this writes the header alone; otherwise block is already empty here. commit
    // is reached only after every write has returned.
    out.write(block);
    out.commit();
}

}  // namespace

// Opens a plain path as a regular-file target; the lambda runs only after all argument checks have
// passed.
void write_wav_file(const fs::path& path, int32_t sample_rate, int32_t channels, const std::vector<float>& samples,
                    const WavWriteOptions& options) {
    write_wav(path, sample_rate, channels, samples, options,
              [&] { return spec::AtomicOutputFile(path, "WAV output", spec::OutputReplacement::regular_file); });
}

// Same writer, but the output is created inside an already open folder and judged by rules; path
// is still what error messages show.
void write_wav_file(const spec::OutputFolder& folder, const fs::path& path, std::string_view what,
                    const spec::OutputRules& rules, int32_t sample_rate, int32_t channels,
                    const std::vector<float>& samples, const WavWriteOptions& options) {
    write_wav(path, sample_rate, channels, samples, options,
              [&] { return spec::AtomicOutputFile(folder, path, std::string(what), rules); });
}

// Default-constructed options: pcm16, no dither, no limiter.
void write_wav_file_pcm16(const fs::path& path, int32_t sample_rate, int32_t channels,
                          const std::vector<float>& samples) {
    write_wav_file(path, sample_rate, channels, samples, WavWriteOptions{});
}

}  // namespace engine::audio
