// A dense layer over a run of frames as one CPU operator:
// y[t] = act(W [x1[t], x2[t], ...] + b), where the input of each frame is the
// concatenation of up to four parts read in place (strided rows), so the
// convolution windows and the output layers' concatenation are never copied.
// The products run on the layer's packed weights (rnnoise_dense_pack.h)
// with outer-product kernels: per input column, whole vectors of weights
// times one broadcast input value, with every frame's sums in registers.
#pragma once

#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "enhance/rnnoise/rnnoise_dense_pack.h"
#include "runtime/cpu_isa.h"

namespace engine::enhance {

enum class RnnoiseActivation { None, Tanh, Sigmoid };

inline constexpr int kRnnoiseDenseMaxInputs = 4;

struct RnnoiseDenseInput {
    const float* values = nullptr;  // frame t's part at values + t * stride
    std::size_t stride = 0;         // floats between consecutive frames
    std::int64_t width = 0;
};

struct RnnoiseDenseRun {
    const RnnoiseDensePack* pack = nullptr;
    RnnoiseDenseInput inputs[kRnnoiseDenseMaxInputs];
    int input_count = 0;      // the widths add up to the pack's cols
    float* output = nullptr;  // frame t's rows at output + t * output_stride
    std::size_t output_stride = 0;
    std::int64_t frames = 0;
    RnnoiseActivation activation = RnnoiseActivation::None;
};

// Part `ith` of `nth` of the run (a share of the weight panels, for all
// frames), with the given kernel (which must be available) or the best one.
void rnnoise_dense_run_with(runtime::CpuIsa kernel, const RnnoiseDenseRun& run, int ith = 0, int nth = 1);
void rnnoise_dense_run(const RnnoiseDenseRun& run, int ith = 0, int nth = 1);

// Graph node: every part is F32 [T, width] (ggml [width, T], rows may be
// strided views); the result is [T, rows] (ggml [rows, T]). Shapes are checked
// here, before ggml sees them. The pack must outlive the graph.
ggml_tensor* rnnoise_dense(ggml_context* ctx, const RnnoiseDensePack& pack, const std::vector<ggml_tensor*>& parts,
                           RnnoiseActivation activation);

}  // namespace engine::enhance
