/*
 * Computes unnormalised real-to-complex and complex-to-real FFTs of one length along one axis of a
 * strided n-dimensional array. It uses KissFFT's real transform for even lengths and its complex
 * transform for odd ones. A process-wide list keeps the 16 most recently requested FftKernel
 * objects, each a pool of FftWorker objects that hold KissFFT configurations and line buffers. A
 * transform leases one worker per parallel slot, then for each line gathers the strided values
 * into the worker's buffer, transforms them, scales them and scatters the result. RealFFTPlan pins
 * a kernel for its size, while the free rfft functions look one up on every call.
 */
#include "audio/real_fft.h"

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "runtime/parallel_for.h"

namespace engine::audio {
namespace {

// Complex values move between the caller's std::complex<float> arrays and KissFFT buffers by
// memcpy of sizeof(T) bytes, so both types must have the same size.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>), "complex layouts must agree");

// Number of kernels cached_kernel keeps; a kernel dropped from the list stays alive while a plan
// or a running transform still holds its shared_ptr.
constexpr std::size_t kPlanCacheCapacity = 16;
// Below this many real values per call the transform stays on the calling thread.
constexpr std::size_t kParallelMinValues = 1u << 15;

// KissFFT configurations keep scratch memory, so a configuration serves one
// transform at a time. A worker bundles the configurations of both directions
// with its line buffers; a kernel hands out workers from a pool.
struct FftWorker {
    std::size_t n = 0;
    kiss_fftr_cfg real_forward = nullptr;  // even sizes
    kiss_fftr_cfg real_inverse = nullptr;
    kiss_fft_cfg complex_forward = nullptr;  // odd sizes
    kiss_fft_cfg complex_inverse = nullptr;
    std::vector<float> real_line;
    std::vector<kiss_fft_cpx> spectrum;      // n / 2 + 1 (even) or n (odd) values
    std::vector<kiss_fft_cpx> complex_line;  // odd sizes: the full complex line

    // Even sizes get KissFFT's real transform, which needs an even length; odd sizes use full
    // complex transforms of length n. If either allocation of a pair fails, both are released
    // before std::bad_alloc, because the destructor does not run after a constructor throws.
    explicit FftWorker(std::size_t size) : n(size) {
        // Every caller of cached_kernel in this file runs check_fft_size first, so this narrowing
        // to int is exact.
        const int len = static_cast<int>(size);
        if (size % 2 == 0) {
            real_forward = kiss_fftr_alloc(len, 0, nullptr, nullptr);
            real_inverse = kiss_fftr_alloc(len, 1, nullptr, nullptr);
            if (!real_forward || !real_inverse) release_and_throw();
            spectrum.resize(size / 2 + 1);
        } else {
            complex_forward = kiss_fft_alloc(len, 0, nullptr, nullptr);
            complex_inverse = kiss_fft_alloc(len, 1, nullptr, nullptr);
            if (!complex_forward || !complex_inverse) release_and_throw();
            spectrum.resize(size);
            complex_line.resize(size);
        }
        real_line.resize(size);
    }
    FftWorker(const FftWorker&) = delete;
    FftWorker& operator=(const FftWorker&) = delete;
    ~FftWorker() { release(); }

    // Only one pair is allocated for a given size; resetting the pointers keeps a second call from
    // freeing the same configuration again.
    void release() {
        kiss_fftr_free(real_forward);
        kiss_fftr_free(real_inverse);
        kiss_fft_free(complex_forward);
        kiss_fft_free(complex_inverse);
        real_forward = real_inverse = nullptr;
        complex_forward = complex_inverse = nullptr;
    }
    [[noreturn]] void release_and_throw() {
        release();
        throw std::bad_alloc();
    }

    // real_line -> spectrum[0 .. n/2]
    void forward() {
        if (real_forward) {
            kiss_fftr(real_forward, real_line.data(), spectrum.data());
            return;
        }
        // Odd sizes widen the real input to complex with zero imaginary parts and transform the
        // whole line; only spectrum[0 .. n/2] is read afterwards, since the upper bins of a real
        // signal's spectrum are conjugates of the lower ones.
        for (std::size_t i = 0; i < n; ++i) complex_line[i] = kiss_fft_cpx{real_line[i], 0.0f};
        kiss_fft(complex_forward, complex_line.data(), spectrum.data());
    }

    // spectrum[0 .. n/2] -> real_line. The imaginary parts of the DC bin and,
    // for even sizes, of the Nyquist bin do not contribute.
    void inverse() {
        if (real_inverse) {
            kiss_fftri(real_inverse, spectrum.data(), real_line.data());
            return;
        }
        // Rebuilds the full conjugate-symmetric spectrum of length n: for n = 5, half = 3, and k =
        // 1, 2 fill slots 1, 2 and their mirrors 4, 3, so every slot is written exactly once.
        const std::size_t half = n / 2 + 1;
        complex_line[0] = kiss_fft_cpx{spectrum[0].r, 0.0f};
        for (std::size_t k = 1; k < half; ++k) {
            complex_line[k] = spectrum[k];
            complex_line[n - k] = kiss_fft_cpx{spectrum[k].r, -spectrum[k].i};
        }
        // The result goes into spectrum, used here as scratch, so the gathered bins are
        // overwritten; the real parts are the output because a symmetric spectrum transforms to
        // real values up to rounding.
        kiss_fft(complex_inverse, complex_line.data(), spectrum.data());
        for (std::size_t i = 0; i < n; ++i) real_line[i] = spectrum[i].r;
    }
};

// Pool of idle workers for one size. It starts with one worker; acquire takes an idle one or
// builds a new one, and give_back returns it, so the pool grows to the largest number of workers
// leased at once and never shrinks.
class FftKernel {
public:
    explicit FftKernel(std::size_t n) : n_(n) { idle_.push_back(std::make_unique<FftWorker>(n)); }

    std::size_t size() const { return n_; }

    std::unique_ptr<FftWorker> acquire() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                auto worker = std::move(idle_.back());
                idle_.pop_back();
                return worker;
            }
        }
        // Building outside the lock keeps the allocation from blocking threads that are taking or
        // returning workers.
        return std::make_unique<FftWorker>(n_);
    }

    void give_back(std::unique_ptr<FftWorker> worker) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(worker));
    }

private:
    std::size_t n_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<FftWorker>> idle_;
};

// Holds one worker for its lifetime and returns it to the kernel's pool when destroyed, also
// during stack unwinding.
class WorkerLease {
public:
    explicit WorkerLease(FftKernel& kernel) : kernel_(kernel), worker_(kernel.acquire()) {}
    ~WorkerLease() { kernel_.give_back(std::move(worker_)); }
    WorkerLease(const WorkerLease&) = delete;
    WorkerLease& operator=(const WorkerLease&) = delete;
    FftWorker& operator*() { return *worker_; }

private:
    FftKernel& kernel_;
    std::unique_ptr<FftWorker> worker_;
};

// The most recently used kernels, newest first.
std::shared_ptr<FftKernel> cached_kernel(std::size_t n) {
    static std::mutex mutex;
    static std::list<std::shared_ptr<FftKernel>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    // A hit is spliced to the front, so the back always holds the least recently used kernel,
    // which pop_back drops once a seventeenth size is added.
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if ((*it)->size() == n) {
            cache.splice(cache.begin(), cache, it);
            return cache.front();
        }
    }
    auto kernel = std::make_shared<FftKernel>(n);
    cache.push_front(kernel);
    if (cache.size() > kPlanCacheCapacity) cache.pop_back();
    return kernel;
}

void check_fft_size(std::size_t n) {
    // KissFFT takes the length as int, so lengths above INT_MAX are refused before a kernel is
    // built.
    if (n > static_cast<std::size_t>(INT_MAX)) throw std::invalid_argument("RealFFTPlan fft_size is too large");
}

void check_layout(const FftShape& shape, const FftStrides& stride_in, const FftStrides& stride_out, std::size_t axis) {
    // Both stride vectors need one entry per dimension because for_each_line indexes them with
    // every dimension of shape.
    if (stride_in.size() != shape.size() || stride_out.size() != shape.size())
        throw std::invalid_argument("rfft stride dimension mismatch");
    if (axis >= shape.size()) throw std::invalid_argument("rfft axis out of range");
}

bool has_empty_dimension(const FftShape& shape) {
    // A zero extent means there is nothing to transform; callers return before leasing workers
    // and, in the rfft functions, before a size-0 kernel would be requested.
    return std::any_of(shape.begin(), shape.end(), [](std::size_t d) { return d == 0; });
}

// Runs `line(worker, in_offset, out_offset)` for every line of the array along `axis`.
template <typename LineFn>
void for_each_line(FftKernel& kernel, const FftShape& shape, const FftStrides& stride_in, const FftStrides& stride_out,
                   std::size_t axis, std::size_t threads, LineFn line) {
    // Each combination of indices outside the axis is one line: shape {2, 3, 4} with axis 2 has 6
    // lines of 4 values.
    std::size_t lines = 1;
    for (std::size_t d = 0; d < shape.size(); ++d)
        if (d != axis) lines *= shape[d];

    auto offsets = [&](std::size_t index, std::ptrdiff_t& in_off, std::ptrdiff_t& out_off) {
        in_off = 0;
        out_off = 0;
        // Decodes a flat line index with the last dimension varying fastest, skipping the axis:
        // for shape {2, 3, 4}, axis 2 and index 4, dimension 1 gets 4 % 3 = 1 and dimension 0 gets
        // 1, so each offset is stride[0] + stride[1].
        for (std::size_t d = shape.size(); d-- > 0;) {
            if (d == axis) continue;
            const std::size_t i = index % shape[d];
            index /= shape[d];
            in_off += static_cast<std::ptrdiff_t>(i) * stride_in[d];
            out_off += static_cast<std::ptrdiff_t>(i) * stride_out[d];
        }
    };

    // Lines are handed out in chunks of about kParallelMinValues values each.
    const std::size_t line_values = std::max<std::size_t>(1, kernel.size());
    // For n = 1024 the grain is 32768 / 1024 = 32 lines; lines longer than 32768 values go one per
    // chunk.
    const std::size_t grain = std::max<std::size_t>(1, kParallelMinValues / line_values);
    // team is the slot count parallel_for uses for the same line count, grain and thread request;
    // the body indexes leases by slot, so both calls must receive the same arguments.
    const std::size_t team =
        runtime::parallel_slots(static_cast<std::int64_t>(lines), static_cast<std::int64_t>(grain), threads);

    // Workers are leased before the loop starts, one per participant, so no
    // chunk needs to lease one.
    std::vector<std::unique_ptr<WorkerLease>> leases;
    leases.reserve(team);
    // The leases are destroyed when this function returns, after parallel_for has finished, so
    // workers go back to the pool only when no chunk can still use them.
    for (std::size_t t = 0; t < team; ++t) leases.push_back(std::make_unique<WorkerLease>(kernel));
    runtime::parallel_for(static_cast<std::int64_t>(lines), static_cast<std::int64_t>(grain), threads,
                          [&](std::size_t slot, std::int64_t first, std::int64_t last) {
                              FftWorker& worker = **leases[slot];
                              for (std::int64_t l = first; l < last; ++l) {
                                  std::ptrdiff_t in_off, out_off;
                                  offsets(static_cast<std::size_t>(l), in_off, out_off);
                                  line(worker, in_off, out_off);
                              }
                          });
}

// Copies `count` values spaced `step` bytes apart at `src` into `line`.
template <typename T>
void gather_line(T* line, const char* src, std::size_t count, std::ptrdiff_t step) {
    // Contiguous values are copied in one memcpy; the strided path copies value by value through
    // byte offsets, so strides need not be multiples of sizeof(T).
    if (step == static_cast<std::ptrdiff_t>(sizeof(T))) {
        std::memcpy(line, src, count * sizeof(T));
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
        std::memcpy(&line[i], src + static_cast<std::ptrdiff_t>(i) * step, sizeof(T));
}

inline void scale_value(float& v, float scale) { v *= scale; }
inline void scale_value(kiss_fft_cpx& v, float scale) {
    v.r *= scale;
    v.i *= scale;
}

// Scales the worker's `line` (scratch, overwritten by the next transform)
// and writes its `count` values `step` bytes apart at `dst`.
template <typename T>
void scatter_line(char* dst, T* line, std::size_t count, std::ptrdiff_t step, float scale) {
    // Scaling is done in the worker's buffer before the copy out and is skipped for 1, so unscaled
    // calls only copy.
    if (scale != 1.0f)
        for (std::size_t i = 0; i < count; ++i) scale_value(line[i], scale);
    if (step == static_cast<std::ptrdiff_t>(sizeof(T))) {
        std::memcpy(dst, line, count * sizeof(T));
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
        std::memcpy(dst + static_cast<std::ptrdiff_t>(i) * step, &line[i], sizeof(T));
}

void forward_with(FftKernel& kernel, const FftShape& shape, const FftStrides& stride_in, const FftStrides& stride_out,
                  std::size_t axis, const float* in, std::complex<float>* out, float scale, std::size_t threads) {
    const std::size_t n = kernel.size();
    // The complex side holds n / 2 + 1 bins: 5 for n = 8, 3 for n = 5.
    const std::size_t half = n / 2 + 1;
    const std::ptrdiff_t step_in = stride_in[axis];
    const std::ptrdiff_t step_out = stride_out[axis];
    const char* in_bytes = reinterpret_cast<const char*>(in);
    char* out_bytes = reinterpret_cast<char*>(out);
    for_each_line(kernel, shape, stride_in, stride_out, axis, threads,
                  [&](FftWorker& w, std::ptrdiff_t in_off, std::ptrdiff_t out_off) {
                      gather_line(w.real_line.data(), in_bytes + in_off, n, step_in);
                      w.forward();
                      // Only those bins are written, even for odd sizes, whose worker spectrum
                      // holds all n.
                      scatter_line(out_bytes + out_off, w.spectrum.data(), half, step_out, scale);
                  });
}

void inverse_with(FftKernel& kernel, const FftShape& shape, const FftStrides& stride_in, const FftStrides& stride_out,
                  std::size_t axis, const std::complex<float>* in, float* out, float scale, std::size_t threads) {
    const std::size_t n = kernel.size();
    const std::size_t half = n / 2 + 1;
    const std::ptrdiff_t step_in = stride_in[axis];
    const std::ptrdiff_t step_out = stride_out[axis];
    const char* in_bytes = reinterpret_cast<const char*>(in);
    char* out_bytes = reinterpret_cast<char*>(out);
    for_each_line(kernel, shape, stride_in, stride_out, axis, threads,
                  [&](FftWorker& w, std::ptrdiff_t in_off, std::ptrdiff_t out_off) {
                      gather_line(w.spectrum.data(), in_bytes + in_off, half, step_in);
                      w.inverse();
                      // Each line reads n / 2 + 1 complex values and writes n reals; as both
                      // directions are unnormalised, a round trip multiplies by n unless the
                      // scales multiply to 1 / n.
                      scatter_line(out_bytes + out_off, w.real_line.data(), n, step_out, scale);
                  });
}

}  // namespace

// Shared by every copy of a plan; holding the kernel here keeps it alive after the cache evicts
// it, so a plan never waits for configurations to be rebuilt.
struct RealFFTPlan::Impl {
    std::size_t fft_size = 0;
    std::shared_ptr<FftKernel> kernel;
};

RealFFTPlan::RealFFTPlan(std::size_t fft_size) {
    // Zero is refused with runtime_error, sizes above INT_MAX with invalid_argument from
    // check_fft_size.
    if (fft_size == 0) throw std::runtime_error("RealFFTPlan fft_size must be > 0");
    check_fft_size(fft_size);
    auto impl = std::make_shared<Impl>();
    impl->fft_size = fft_size;
    impl->kernel = cached_kernel(fft_size);
    impl_ = std::move(impl);
}

std::size_t RealFFTPlan::fft_size() const { return impl_->fft_size; }

void RealFFTPlan::forward(const FftShape& shape, const FftStrides& stride_in, const FftStrides& stride_out,
                          std::size_t axis, const float* in, std::complex<float>* out, float scale,
                          std::size_t threads) const {
    // The axis is checked before shape[axis] is read; check_layout repeats that check and adds the
    // stride checks.
    if (axis >= shape.size()) throw std::runtime_error("RealFFTPlan forward axis out of range");
    if (shape[axis] != impl_->fft_size) throw std::runtime_error("RealFFTPlan forward shape mismatch");
    check_layout(shape, stride_in, stride_out, axis);
    // shape[axis] equals fft_size, which is at least 1, so an empty dimension here lies on another
    // axis and means there are no lines.
    if (has_empty_dimension(shape)) return;
    forward_with(*impl_->kernel, shape, stride_in, stride_out, axis, in, out, scale, threads);
}

void RealFFTPlan::inverse(const FftShape& shape, const FftStrides& stride_in, const FftStrides& stride_out,
                          std::size_t axis, const std::complex<float>* in, float* out, float scale,
                          std::size_t threads) const {
    if (axis >= shape.size()) throw std::runtime_error("RealFFTPlan inverse axis out of range");
    if (shape[axis] != impl_->fft_size) throw std::runtime_error("RealFFTPlan inverse shape mismatch");
    check_layout(shape, stride_in, stride_out, axis);
    if (has_empty_dimension(shape)) return;
    inverse_with(*impl_->kernel, shape, stride_in, stride_out, axis, in, out, scale, threads);
}

std::shared_ptr<RealFFTPlan> make_real_fft_plan(std::size_t fft_size) {
    return std::make_shared<RealFFTPlan>(fft_size);
}

void rfft_forward(const FftShape& shape, const FftStrides& stride_in, const FftStrides& stride_out, std::size_t axis,
                  const float* in, std::complex<float>* out, float scale, std::size_t threads) {
    check_layout(shape, stride_in, stride_out, axis);
    // Here the length comes from the shape, and the empty check runs before the size check, so a
    // zero-length axis returns before any kernel is looked up.
    if (has_empty_dimension(shape)) return;
    check_fft_size(shape[axis]);
    auto kernel = cached_kernel(shape[axis]);
    forward_with(*kernel, shape, stride_in, stride_out, axis, in, out, scale, threads);
}

void rfft_inverse(const FftShape& shape, const FftStrides& stride_in, const FftStrides& stride_out, std::size_t axis,
                  const std::complex<float>* in, float* out, float scale, std::size_t threads) {
    check_layout(shape, stride_in, stride_out, axis);
    if (has_empty_dimension(shape)) return;
    check_fft_size(shape[axis]);
    auto kernel = cached_kernel(shape[axis]);
    inverse_with(*kernel, shape, stride_in, stride_out, axis, in, out, scale, threads);
}

}  // namespace engine::audio
