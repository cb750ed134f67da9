/*
 * Computes short-time Fourier transforms and their inverse over batches of float signals.
 * check_stft validates sizes and derives a StftLayout. for_each_stft_block then frames, windows
 * and transforms 64 frames at a time on the worker pool. It hands each block's spectra to a sink,
 * which fills a complex tensor, fills a magnitude tensor, or forwards magnitudes to a caller's
 * callback. compute_istft inverts blocks, overlap-adds the windowed frames in frame order and
 * divides by the summed squared window. Hann windows are kept in a process-wide, mutex-guarded
 * cache keyed by length and kind.
 */
#include "audio/stft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "audio/checked_size.h"
#include "audio/dsp_helpers.h"
#include "audio/real_fft.h"
#include "runtime/parallel_for.h"

namespace engine::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Shared by forward and inverse; `who` prefixes each message, as in "STFT n_fft must be positive".
void check_transform_sizes(const StftConfig& config, const char* who) {
    const std::string name(who);
    if (config.n_fft <= 0) throw std::runtime_error(name + " n_fft must be positive");
    if (config.hop_length <= 0) throw std::runtime_error(name + " hop_length must be positive");
    if (config.win_length > config.n_fft) throw std::runtime_error(name + " win_length must not exceed n_fft");
}

}  // namespace

// window_kind 1 divides by length, any other value by length - 1. Example, length 4: kind 1 gives
// 0, 0.5, 1, 0.5; kind 0 gives 0, 0.75, 0.75, 0.
std::vector<float> make_hann_window(int64_t length, int32_t window_kind) {
    if (length < 0) throw std::runtime_error("Hann window length must not be negative");
    if (length == 0) return {};
    // A single tap would divide by zero when the denominator is length - 1, so it is fixed at 1.
    if (length == 1) return {1.0f};
    const int64_t denominator = window_kind == 1 ? length : length - 1;
    // Index and denominator are rounded to float before the division in double, so beyond 2^24
    // neighbouring indices can share one q.
    const double d = static_cast<double>(static_cast<float>(denominator));
    std::vector<float> window(static_cast<std::size_t>(length));
    for (int64_t j = 0; j < length; ++j) {
        const double q = static_cast<double>(static_cast<float>(j)) / d;
        window[static_cast<std::size_t>(j)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * q));
    }
    return window;
}

// Entries are never removed, and std::map keeps element addresses stable across later inserts, so
// the returned reference stays valid after the lock is released. A negative length throws before
// emplace, leaving the map unchanged.
const std::vector<float>& cached_stft_window(const StftConfig& config) {
    static std::mutex mutex;
    static std::map<std::pair<int64_t, int32_t>, std::vector<float>> cache;
    const auto key = std::make_pair(config.win_length, config.window_kind);
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, make_hann_window(config.win_length, config.window_kind)).first;
    return it->second;
}

// Goes through the shared cache, so configs with equal length and kind get the same vector.
const std::vector<float>& StftConfig::window() const { return cached_stft_window(*this); }

namespace {

// Frames handed to one FFT call: small enough for the frame and spectrum
// buffers to stay in cache and below the allocator's mapping threshold.
constexpr int64_t kFramesPerBlock = 64;

// Sizes derived once by check_stft and read by every block. pad is the centering pad on each side;
// offset places a shorter window in the middle of n_fft; reflect picks mirrored rather than zero
// padding.
struct StftLayout {
    int64_t batch = 0;
    int64_t n_samples = 0;
    int64_t n_fft = 0;
    int64_t hop = 0;
    int64_t win = 0;
    int64_t pad = 0;
    int64_t offset = 0;
    int64_t n_frames = 0;
    int64_t n_freqs = 0;
    bool reflect = true;
};

StftLayout check_stft(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                      int64_t n_samples, const StftConfig& config) {
    int64_t expected = 0;
    if (!size_product({batch, n_samples}, expected) || expected != static_cast<int64_t>(samples.size()) ||
        config.win_length != static_cast<int64_t>(window.size()))
        throw std::runtime_error("STFT input size mismatch");
    check_transform_sizes(config, "STFT");

    StftLayout l;
    l.batch = batch;
    l.n_samples = n_samples;
    l.n_fft = config.n_fft;
    l.hop = config.hop_length;
    l.win = config.win_length;
    l.pad = config.center ? l.n_fft / 2 : 0;
    // Example: 16000 samples, n_fft 400, hop 160, centered: pad 200, (400 + 16000 - 400) / 160 + 1
    // = 101 frames.
    l.n_frames = (2 * l.pad + n_samples - l.n_fft) / l.hop + 1;
    // Division truncates toward zero. Example: uncentered, n_fft 400, hop 160, 300 samples gives
    // (300 - 400) / 160 = 0, so one frame, and its missing taps come from the padding path.
    if (l.n_frames < 0) throw std::length_error("STFT signal is shorter than one frame");
    l.n_freqs = l.n_fft / 2 + 1;
    // Example: n_fft 512 with win 400 puts the window on taps 56 through 455 of each frame.
    l.offset = (l.n_fft - l.win) / 2;
    l.reflect = config.pad_mode == 0;
    // Checked before any allocation, so an overflowing shape throws instead of wrapping in the
    // resize calls that follow.
    checked_size_product({batch, l.n_freqs, l.n_frames, 2}, "STFT result is too large");

    // Mirroring needs two samples; with fewer it has no valid index to reach.
    if (l.reflect && batch > 0 && l.n_frames > 0 && l.win > 0 && n_samples < 2) {
        // first and last are the lowest and highest signal indices any frame reads; the error is
        // raised only when some frame actually needs the mirror.
        const int64_t first = l.offset - l.pad;
        const int64_t last = (l.n_frames - 1) * l.hop + l.offset + l.win - 1 - l.pad;
        if (first < 0 || last >= n_samples)
            throw std::runtime_error("STFT reflect padding requires at least two samples");
    }
    return l;
}

// Frames, windows and transforms every frame, block by block, and hands each
// block's spectra ([count][n_freqs]) to `sink(b, t0, count, spectra)`. Blocks
// run on the worker pool unless one thread is asked for; every frame is
// computed the same way whatever the team size.
template <typename Sink>
void for_each_stft_block(const std::vector<float>& samples, const std::vector<float>& window, const StftLayout& l,
                         std::size_t fft_threads, Sink sink) {
    // Returns before the FFT plan is built, so the sink is never called.
    if (l.batch == 0 || l.n_frames == 0) return;
    const RealFFTPlan plan(static_cast<std::size_t>(l.n_fft));
    // Blocks never straddle batch items: 101 frames give each item 2 blocks, of 64 and 37 frames.
    const int64_t blocks_per_item = (l.n_frames + kFramesPerBlock - 1) / kFramesPerBlock;
    const int64_t blocks = l.batch * blocks_per_item;
    // Seven frames or fewer in total are run with a single thread.
    const std::size_t threads = l.batch * l.n_frames > 7 ? fft_threads : 1;
    const auto r = static_cast<std::ptrdiff_t>(sizeof(float));
    const auto c = static_cast<std::ptrdiff_t>(sizeof(std::complex<float>));

    // Scratch of one participant; taps outside the window stay zero for the life
    // of the buffer.
    struct Scratch {
        std::vector<float> frames;
        std::vector<std::complex<float>> spectra;
    };
    // One scratch per slot that parallel_for hands out, so blocks running at the same time never
    // share buffers.
    std::vector<Scratch> scratch(runtime::parallel_slots(blocks, 1, threads));
    for (auto& s : scratch) {
        s.frames.assign(static_cast<std::size_t>(kFramesPerBlock * l.n_fft), 0.0f);
        s.spectra.resize(static_cast<std::size_t>(kFramesPerBlock * l.n_freqs));
    }

    runtime::parallel_for(blocks, 1, threads, [&](std::size_t slot, int64_t first, int64_t last) {
        std::vector<float>& frames = scratch[slot].frames;
        std::vector<std::complex<float>>& spectra = scratch[slot].spectra;
        for (int64_t block = first; block < last; ++block) {
            const int64_t b = block / blocks_per_item;
            const int64_t t0 = (block % blocks_per_item) * kFramesPerBlock;
            const int64_t count = std::min(kFramesPerBlock, l.n_frames - t0);
            // Each batch item is a contiguous run of n_samples floats inside samples.
            const float* signal = samples.data() + b * l.n_samples;
            for (int64_t i = 0; i < count; ++i) {
                float* frame = frames.data() + i * l.n_fft + l.offset;
                const int64_t start = (t0 + i) * l.hop + l.offset - l.pad;
                // Frames lying wholly inside the signal take this path, with no bounds test per
                // tap.
                if (start >= 0 && start + l.win <= l.n_samples) {
                    for (int64_t k = 0; k < l.win; ++k)
                        frame[k] = signal[start + k] * window[static_cast<std::size_t>(k)];
                    continue;
                }
                for (int64_t k = 0; k < l.win; ++k) {
                    const int64_t j = start + k;
                    float value = 0.0f;
                    // Taps outside the signal are zero unless pad_mode is 0, in which case
                    // reflect_index mirrors them back inside.
                    if (j >= 0 && j < l.n_samples)
                        value = signal[j];
                    else if (l.reflect)
                        value = signal[reflect_index(j, l.n_samples)];
                    frame[k] = value * window[static_cast<std::size_t>(k)];
                }
            }
            // Transforms count frames in one call; strides are in bytes, with input rows n_fft
            // floats apart and output rows n_freqs complex values apart.
            plan.forward({static_cast<std::size_t>(count), static_cast<std::size_t>(l.n_fft)}, {l.n_fft * r, r},
                         {l.n_freqs * c, c}, 1, frames.data(), spectra.data(), 1.0f, 1);
            // Sink calls may come from several threads at once. Each call covers its own (b, t0)
            // run of frames, so sinks writing only that run need no lock.
            sink(b, t0, count, spectra.data());
        }
    });
}

}  // namespace

// Output is [batch][n_freqs][n_frames][2], real part then imaginary. The sink transposes each
// frame-major block into frequency-major rows.
FloatTensor compute_stft(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                         int64_t n_samples, const StftConfig& config, std::size_t fft_threads) {
    const StftLayout l = check_stft(samples, window, batch, n_samples, config);
    FloatTensor result;
    result.shape = {batch, l.n_freqs, l.n_frames, 2};
    result.values.resize(static_cast<std::size_t>(batch * l.n_freqs * l.n_frames * 2));
    float* out = result.values.data();
    for_each_stft_block(samples, window, l, fft_threads,
                        [&](int64_t b, int64_t t0, int64_t count, const std::complex<float>* spectra) {
                            for (int64_t f = 0; f < l.n_freqs; ++f) {
                                // Example: b 0, f 3, t0 64 with 101 frames starts at float (3 *
                                // 101 + 64) * 2 = 734.
                                float* row = out + ((b * l.n_freqs + f) * l.n_frames + t0) * 2;
                                for (int64_t i = 0; i < count; ++i) {
                                    const std::complex<float> v = spectra[i * l.n_freqs + f];
                                    row[2 * i] = v.real();
                                    row[2 * i + 1] = v.imag();
                                }
                            }
                        });
    return result;
}

StftShape stft_shape(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                     int64_t n_samples, const StftConfig& config) {
    // Runs the same size checks as compute_stft and throws on the same inputs, but transforms
    // nothing.
    const StftLayout l = check_stft(samples, window, batch, n_samples, config);
    return StftShape{l.n_freqs, l.n_frames};
}

void for_each_stft_magnitude_block(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                                   int64_t n_samples, const StftConfig& config, std::size_t fft_threads,
                                   const StftMagnitudeSink& sink) {
    const StftLayout l = check_stft(samples, window, batch, n_samples, config);
    for_each_stft_block(
        samples, window, l, fft_threads, [&](int64_t b, int64_t t0, int64_t count, const std::complex<float>* spectra) {
            // One buffer per thread, reused across blocks and calls. The pointer given to the sink
            // is good only until this thread's next block resizes it.
            thread_local std::vector<float> magnitudes;
            magnitudes.resize(static_cast<std::size_t>(count * l.n_freqs));
            // The flat loop keeps the frame-major order of spectra: entry i * n_freqs + f is bin f
            // of frame t0 + i.
            for (int64_t i = 0; i < count * l.n_freqs; ++i) {
                const std::complex<float> v = spectra[i];
                magnitudes[static_cast<std::size_t>(i)] = std::sqrt(v.real() * v.real() + v.imag() * v.imag());
            }
            sink(b, t0, count, magnitudes.data());
        });
}

FloatTensor compute_stft_magnitude(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                                   int64_t n_samples, const StftConfig& config, std::size_t fft_threads) {
    // Same as compute_stft, but each bin becomes one float |X| in [batch][n_freqs][n_frames].
    const StftLayout l = check_stft(samples, window, batch, n_samples, config);
    FloatTensor magnitude;
    magnitude.shape = {batch, l.n_freqs, l.n_frames};
    magnitude.values.resize(static_cast<std::size_t>(batch * l.n_freqs * l.n_frames));
    float* out = magnitude.values.data();
    for_each_stft_block(samples, window, l, fft_threads,
                        [&](int64_t b, int64_t t0, int64_t count, const std::complex<float>* spectra) {
                            for (int64_t f = 0; f < l.n_freqs; ++f) {
                                float* row = out + (b * l.n_freqs + f) * l.n_frames + t0;
                                for (int64_t i = 0; i < count; ++i) {
                                    const std::complex<float> v = spectra[i * l.n_freqs + f];
                                    row[i] = std::sqrt(v.real() * v.real() + v.imag() * v.imag());
                                }
                            }
                        });
    return magnitude;
}

// Expects the [batch][n_freqs][n_frames][2] layout compute_stft produces. The centering pad is
// always n_fft / 2, whatever config.center says.
FloatTensor compute_istft(const std::vector<float>& spectrum, const std::vector<float>& window, int64_t batch,
                          int64_t n_freqs, int64_t n_frames, int64_t output_length, const StftConfig& config,
                          std::size_t fft_threads) {
    int64_t expected = 0;
    if (!size_product({batch, n_freqs, n_frames, 2}, expected) || expected != static_cast<int64_t>(spectrum.size()) ||
        config.win_length != static_cast<int64_t>(window.size()))
        throw std::runtime_error("ISTFT input size mismatch");
    check_transform_sizes(config, "ISTFT");
    if (n_freqs != config.n_fft / 2 + 1) throw std::runtime_error("ISTFT n_freqs must equal n_fft / 2 + 1");
    if (output_length < 0) throw std::runtime_error("ISTFT output length must not be negative");

    const int64_t n_fft = config.n_fft;
    const int64_t hop = config.hop_length;
    const int64_t pad = n_fft / 2;
    const int64_t taps = std::min(n_fft, config.win_length);
    const int64_t padded = output_length + 2 * pad;
    // Frames reaching past the requested length still overlap-add into the
    // buffer; only the requested part is returned.
    const int64_t reach = n_frames > 0 ? (n_frames - 1) * hop + taps : 0;
    const int64_t buffer_length = std::max(padded, reach);
    checked_size_product({batch, output_length}, "ISTFT output is too large");

    // Squared window summed over every frame at each position. It depends only on window, hop and
    // frame count, so one copy serves all batch items.
    std::vector<float> envelope(static_cast<std::size_t>(buffer_length), 0.0f);
    for (int64_t t = 0; t < n_frames; ++t)
        for (int64_t k = 0; k < taps; ++k) {
            const float w = window[static_cast<std::size_t>(k)];
            envelope[static_cast<std::size_t>(t * hop + k)] += w * w;
        }

    FloatTensor result;
    result.shape = {batch, output_length};
    result.values.resize(static_cast<std::size_t>(batch * output_length));
    std::vector<float> signal(static_cast<std::size_t>(buffer_length));
    // Frames are inverted a block at a time from a frame-major copy of the
    // block's bins: the spectrum is bin-major, and reading one frame's bins
    // straight from it touches a new cache line (often a new page) per bin.
    // Up to one block per worker is inverted at once, then their frames are
    // added in order.
    const int64_t block_frames = std::min(kFramesPerBlock, n_frames);
    const int64_t blocks = block_frames > 0 ? (n_frames + block_frames - 1) / block_frames : 0;
    // team is the number of blocks per round. block_bins and frames hold one slot per block of a
    // round, indexed by j rather than by thread.
    const auto team = static_cast<int64_t>(runtime::parallel_slots(blocks, 1, fft_threads));
    std::vector<std::complex<float>> block_bins(static_cast<std::size_t>(team * block_frames * n_freqs));
    std::vector<float> frames(static_cast<std::size_t>(team * block_frames * n_fft));
    const auto c = static_cast<std::ptrdiff_t>(sizeof(std::complex<float>));
    const auto r = static_cast<std::ptrdiff_t>(sizeof(float));
    // Passed as rfft_inverse's scale factor; the forward pass passes 1.
    const auto scale = static_cast<float>(1.0 / static_cast<double>(n_fft));
    for (int64_t b = 0; b < batch; ++b) {
        // signal is reused across batch items, so it is cleared before each item's overlap-add.
        std::fill(signal.begin(), signal.end(), 0.0f);
        // Blocks in a round invert in parallel into separate slots, and their frames are then
        // summed serially in frame order. The overlap-add order, and so the float rounding, does
        // not depend on the thread count.
        for (int64_t first = 0; first < blocks; first += team) {
            const int64_t round = std::min(team, blocks - first);
            runtime::parallel_for(round, 1, fft_threads, [&](std::size_t, int64_t lo, int64_t hi) {
                for (int64_t j = lo; j < hi; ++j) {
                    const int64_t t0 = (first + j) * block_frames;
                    const int64_t count = std::min(block_frames, n_frames - t0);
                    std::complex<float>* bins = block_bins.data() + j * block_frames * n_freqs;
                    for (int64_t f = 0; f < n_freqs; ++f) {
                        const float* bin = spectrum.data() + ((b * n_freqs + f) * n_frames + t0) * 2;
                        // Transposes this block's bins so frame i's bins sit together at bins + i
                        // * n_freqs.
                        for (int64_t i = 0; i < count; ++i) bins[i * n_freqs + f] = {bin[2 * i], bin[2 * i + 1]};
                    }
                    rfft_inverse({1, static_cast<std::size_t>(count), static_cast<std::size_t>(n_fft)},
                                 {count * n_freqs * c, n_freqs * c, c}, {count * n_fft * r, n_fft * r, r}, 2, bins,
                                 frames.data() + j * block_frames * n_fft, scale, 1);
                }
            });
            // The last round may hold fewer frames than team * block_frames; t_end stops at the
            // real frame count.
            const int64_t t_end = std::min(n_frames, (first + round) * block_frames);
            for (int64_t t = first * block_frames; t < t_end; ++t) {
                const float* frame = frames.data() + (t - first * block_frames) * n_fft;
                // Frame t starts at t * hop in the padded buffer; buffer_length >= reach keeps the
                // last frame inside it.
                float* out = signal.data() + t * hop;
                for (int64_t k = 0; k < taps; ++k) out[k] += window[static_cast<std::size_t>(k)] * frame[k];
            }
        }
        float* out = result.values.data() + b * output_length;
        for (int64_t i = 0; i < output_length; ++i) {
            // Offsetting by pad drops the centering pad at the front; anything past output_length
            // is discarded.
            const float e = envelope[static_cast<std::size_t>(pad + i)];
            // Where the envelope is at most 1e-8, for example where no window tap covers the
            // position, the sample is left undivided instead of being divided by nearly zero.
            out[i] = signal[static_cast<std::size_t>(pad + i)] / (e > 1e-8f ? e : 1.0f);
        }
    }
    return result;
}

}  // namespace engine::audio
