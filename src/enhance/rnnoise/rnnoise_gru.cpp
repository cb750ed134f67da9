/*
 * Runs one GRU layer's recurrence over a run of frames, either as a single custom node in a ggml
 * graph or called directly. rnnoise_gru_recurrence checks every tensor before building the node.
 * At compute time the node's callback fills an RnnoiseGruRun from the node's sources and passes it
 * to rnnoise_gru_run. That function uses the AVX-512 or AVX2 step kernels when they are built in
 * and the processor supports them; otherwise it uses the plain loops here. Each step reads the
 * state written by the step before it, so the steps run strictly in order.
 */
#include "enhance/rnnoise/rnnoise_gru.h"

#include <stdexcept>

#include "enhance/rnnoise/rnnoise_activation.h"
#include "enhance/rnnoise/rnnoise_gru_kernels.h"
#include "enhance/rnnoise/rnnoise_simd.h"

namespace engine::enhance {
namespace {

// Gates and new state of one step from gi, gh (3H each) and the state h.
void gru_gates_generic(const float* gi, const float* gh, const float* h, const float* ones, float* out,
                       std::int64_t hidden) {
    // The three gate blocks lie `hidden` apart in gi and gh: reset at i, update at hidden + i,
    // candidate at 2 * hidden + i. With hidden 4, element 1 has its candidate at index 9.
    for (std::int64_t i = 0; i < hidden; ++i) {
        const float r = rnnoise_sigmoid(gi[i] + gh[i]);
        const float z = rnnoise_sigmoid(gi[hidden + i] + gh[hidden + i]);
        const float n = rnnoise_tanh(gi[2 * hidden + i] + r * gh[2 * hidden + i]);
        out[i] = (ones[i] - z) * n + z * h[i];
    }
}

// This check runs before any kernel so that the per-step scratch of 3 * kRnnoiseMaxGruHidden
// floats holds the hidden product. Zero steps passes and writes nothing.
void check_run(const RnnoiseGruRun& run) {
    if (run.hidden < 1 || run.hidden > kRnnoiseMaxGruHidden || run.steps < 0 ||
        run.input_stride < static_cast<std::size_t>(3 * run.hidden)) {
        throw std::invalid_argument("RNNoise tensor size mismatch: gru recurrence");
    }
}

void recurrence_op(ggml_tensor* dst, int ith, int /*nth*/, void* userdata) {
    // The node is built with one task, so only thread 0 does any work.
    if (ith != 0) return;
    const ggml_tensor* gi = dst->src[0];
    RnnoiseGruRun run;
    run.input_projection = static_cast<const float*>(gi->data);
    // nb[1] is the row stride in bytes. The graph check made it a whole number of floats.
    run.input_stride = gi->nb[1] / sizeof(float);
    run.hidden_weight = static_cast<const float*>(dst->src[1]->data);
    run.hidden_bias = static_cast<const float*>(dst->src[2]->data);
    run.initial_state = static_cast<const float*>(dst->src[3]->data);
    run.ones = static_cast<const float*>(dst->src[4]->data);
    run.states = static_cast<float*>(dst->data);
    // Steps and hidden come from the output shape [H, T].
    run.steps = dst->ne[1];
    run.hidden = dst->ne[0];
    run.pack = static_cast<const RnnoiseGruPack*>(userdata);
    rnnoise_gru_run(run);
}

bool is_f32_vector(const ggml_tensor* t, std::int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

}  // namespace

void rnnoise_gru_run_generic(const RnnoiseGruRun& run) {
    check_run(run);
    const std::int64_t hidden = run.hidden;
    float gh[3 * kRnnoiseMaxGruHidden];
    const float* h = run.initial_state;
    for (std::int64_t t = 0; t < run.steps; ++t) {
        for (std::int64_t r = 0; r < 3 * hidden; ++r) {
            const float* w = run.hidden_weight + r * hidden;
            float sum = 0.0f;
            for (std::int64_t c = 0; c < hidden; ++c) sum += w[c] * h[c];
            gh[r] = sum + run.hidden_bias[r];
        }
        float* out = run.states + t * hidden;
        gru_gates_generic(run.input_projection + static_cast<std::size_t>(t) * run.input_stride, gh, h, run.ones, out,
                          hidden);
        // The next step reads this output row as its state, so initial_state is read only at t =
        // 0.
        h = out;
    }
}

void rnnoise_gru_run(const RnnoiseGruRun& run, runtime::CpuIsa isa) {
#ifdef KORVEL_RNNOISE_SIMD
    // The vector path calls check_run itself because it bypasses rnnoise_gru_run_generic, which
    // does its own check.
    if (isa != runtime::CpuIsa::Portable && runtime::cpu_isa_supported(isa)) {
        check_run(run);
        if (isa == runtime::CpuIsa::Avx512) {
            rnnoise_gru_steps_avx512(run);
        } else {
            rnnoise_gru_steps_avx2(run);
        }
        return;
    }
#endif
    (void)isa;
    rnnoise_gru_run_generic(run);
}

ggml_tensor* rnnoise_gru_recurrence(ggml_context* ctx, ggml_tensor* input_projection, ggml_tensor* initial_state,
                                    ggml_tensor* ones, const RnnoiseGruLayer& layer) {
    const std::int64_t hidden = layer.hidden_size;
    ggml_tensor* weight = layer.hidden_projection.params.weight.tensor;
    // A missing bias gives null, which is_f32_vector rejects, so the shape check below throws.
    ggml_tensor* bias =
        layer.hidden_projection.params.bias.has_value() ? layer.hidden_projection.params.bias->tensor : nullptr;
    // input_projection may be a strided view: its row stride is at least 3H floats and a whole
    // number of floats, and only two dimensions are allowed.
    const bool fits = hidden >= 1 && hidden <= kRnnoiseMaxGruHidden && input_projection != nullptr &&
                      input_projection->type == GGML_TYPE_F32 && input_projection->ne[0] == 3 * hidden &&
                      input_projection->nb[0] == sizeof(float) &&
                      input_projection->nb[1] >= static_cast<std::size_t>(3 * hidden) * sizeof(float) &&
                      input_projection->nb[1] % sizeof(float) == 0 && ggml_nrows(input_projection) >= 1 &&
                      input_projection->ne[2] == 1 && input_projection->ne[3] == 1 && weight != nullptr &&
                      weight->type == GGML_TYPE_F32 && ggml_is_contiguous(weight) && weight->ne[0] == hidden &&
                      weight->ne[1] == 3 * hidden && is_f32_vector(bias, 3 * hidden) &&
                      is_f32_vector(initial_state, hidden) && is_f32_vector(ones, hidden);
    if (!fits) throw std::runtime_error("RNNoise tensor size mismatch: gru recurrence");
    ggml_tensor* args[] = {input_projection, weight, bias, initial_state, ones};
    // One task, with the layer's pack as userdata. The const_cast only fits ggml's void*
    // parameter, and recurrence_op reads the pack back as const.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, hidden, input_projection->ne[1], 1, 1, args, 5, recurrence_op, 1,
                          const_cast<RnnoiseGruPack*>(&layer.hidden_pack));
}

}  // namespace engine::enhance
