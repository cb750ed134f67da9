#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace engine::audio {

// Shape of a strided n-dimensional array (outermost first) and its byte strides.
using FftShape = std::vector<std::size_t>;
using FftStrides = std::vector<std::ptrdiff_t>;

// Real-to-complex and complex-to-real transforms of one fixed length along one
// axis of a strided array. Unnormalised in both directions; every output value
// is multiplied by `scale`. Along the axis the real side holds fft_size values
// and the complex side fft_size / 2 + 1. A thread count of 1 computes on the
// calling thread, 0 lets the implementation choose; results never depend on it.
// Copies share one immutable implementation and may be used from any thread.
class RealFFTPlan {
public:
    explicit RealFFTPlan(std::size_t fft_size);

    std::size_t fft_size() const;

    // `shape` is the shape of the real input.
    void forward(const FftShape& shape, const FftStrides& stride_in, const FftStrides& stride_out, std::size_t axis,
                 const float* in, std::complex<float>* out, float scale, std::size_t threads) const;
    // `shape` is the shape of the real output.
    void inverse(const FftShape& shape, const FftStrides& stride_in, const FftStrides& stride_out, std::size_t axis,
                 const std::complex<float>* in, float* out, float scale, std::size_t threads) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

std::shared_ptr<RealFFTPlan> make_real_fft_plan(std::size_t fft_size);

// The same transforms without the plan's size and axis checks; the transform
// length is the shape's length along the axis. Malformed stride vectors or an
// axis beyond the rank still throw std::invalid_argument.
void rfft_forward(const FftShape& shape, const FftStrides& stride_in, const FftStrides& stride_out, std::size_t axis,
                  const float* in, std::complex<float>* out, float scale, std::size_t threads);
void rfft_inverse(const FftShape& shape, const FftStrides& stride_in, const FftStrides& stride_out, std::size_t axis,
                  const std::complex<float>* in, float* out, float scale, std::size_t threads);

}  // namespace engine::audio
