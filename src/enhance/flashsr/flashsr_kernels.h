// Vectorised inner loops of the FlashSR host engine: the 32-to-32 channel
// convolution over frame tiles and the anti-aliased SnakeBeta of one channel.
// Each runs on the widest instruction set the processor has (AVX-512, AVX2
// with FMA, or the portable build) unless told otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/cpu_isa.h"

namespace engine::enhance {

// Frames a convolution reads before frame 0 and after the last frame of its
// input rows; the rows must hold zeros there (the padding of every
// convolution of the network, plus the slack of the last tile's reads).
inline constexpr std::int64_t kFlashSrRowLeftPad = 32;
inline constexpr std::int64_t kFlashSrRowRightPad = 96;

// One 32-to-32 stride-1 convolution. Rows are `stride` floats apart and
// point at frame 0. Output frame t of channel o is
//   bias[o] + sum over input channels c and taps k of
//   taps[(c * kernel + k) * 32 + o] * input[c][t + (k - (kernel - 1) / 2) * dilation],
// then, when given, residual[o][t] + that value, then, when given,
// (mean_with[o][t] + that value) * 0.5. `residual` may be the output itself.
struct FlashSrConvRows {
    const float* input = nullptr;
    std::int64_t input_stride = 0;
    const float* taps = nullptr;  // [input][tap][output]
    const float* bias = nullptr;
    std::int64_t kernel = 1;
    std::int64_t dilation = 1;
    float* output = nullptr;
    const float* residual = nullptr;
    const float* mean_with = nullptr;
    std::int64_t output_stride = 0;
};

// Output frames [begin, end) of the convolution.
void flashsr_conv_frames(const FlashSrConvRows& conv, std::int64_t begin, std::int64_t end,
                         runtime::CpuIsa isa = runtime::best_cpu_isa());

// Reusable buffers of one thread's snake chunks.
struct FlashSrSnakeScratch {
    std::vector<float> padded;
    std::vector<float> even_frames;
    std::vector<float> odd_frames;
};

// Output frames [begin, end) of the anti-aliased SnakeBeta of one channel x
// of `frames` samples: upsampling by 2 with the 12 taps `up` (transposed
// convolution of the replicate-padded row, frames 15 .. 2L + 14 kept),
// y = e + inv_beta * sin(alpha * e)^2, then downsampling by 2 with the 12 taps
// `down` over y replicate-padded by 5 frames before and 6 after.
void flashsr_snake_frames(const float* x, std::int64_t frames, float alpha, float inv_beta, const float* up,
                          const float* down, std::int64_t begin, std::int64_t end, float* output,
                          FlashSrSnakeScratch& scratch, runtime::CpuIsa isa = runtime::best_cpu_isa());

// sin(x)^2 of `count` values as the snake computes it: a range-reduced
// polynomial, within a few float roundings of the exact value for |x| up to
// about 12867; a group of values holding a larger or non-finite one goes
// through std::sin instead.
void flashsr_sin_squared(const float* x, std::int64_t count, float* output,
                         runtime::CpuIsa isa = runtime::best_cpu_isa());

}  // namespace engine::enhance
