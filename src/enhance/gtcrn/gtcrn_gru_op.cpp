// The grouped GRU recurrence operator (ggml custom operator on the CPU).
#include "enhance/gtcrn/gtcrn_gru_op.h"

#include <cmath>
#include <stdexcept>

namespace engine::enhance {
namespace {

// Instances have static storage because their addresses travel as operator user data and are read
// whenever the graph computes.
struct Direction {
    bool odd_groups_reversed;
};
constexpr Direction kForward{false};
constexpr Direction kAlternating{true};

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// tanh through one exponential (the library's tanhf costs several); exact
// to a few units in the last place away from 0 and to ~1e-7 absolute near it.
float fast_tanh(float x) {
    // tanh(15) equals 1 to float precision, so larger inputs return the limit directly.
    if (x > 15.0f) return 1.0f;
    if (x < -15.0f) return -1.0f;
    return 1.0f - 2.0f / (std::exp(2.0f * x) + 1.0f);
}

const float* at(const ggml_tensor* t, std::int64_t i1, std::int64_t i2, std::int64_t i3) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
}

// One (group, row) chain per task slot; the chains are independent.
void compute_recurrence(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const bool alternating = static_cast<const Direction*>(userdata)->odd_groups_reversed;
    const ggml_tensor* gi = dst->src[0];
    const ggml_tensor* weight = dst->src[1];
    const auto* bias = static_cast<const float*>(dst->src[2]->data);
    const ggml_tensor* h0 = dst->src[3];
    const std::int64_t hidden = h0->ne[0];
    const std::int64_t groups = h0->ne[1];
    const std::int64_t rows = h0->ne[2];
    const std::int64_t steps = gi->ne[3];

    // Stack buffers bounded by kGTCRNMaxGRUHidden, which the wrapper enforces on hidden.
    float h[kGTCRNMaxGRUHidden];
    float gh[3 * kGTCRNMaxGRUHidden];
    for (std::int64_t chain = ith; chain < groups * rows; chain += nth) {
        const std::int64_t g = chain % groups;
        const std::int64_t n = chain / groups;
        const bool reversed = alternating && (g % 2 == 1);
        const float* start = at(h0, g, n, 0);
        for (std::int64_t j = 0; j < hidden; ++j) h[j] = start[j];
        for (std::int64_t k = 0; k < steps; ++k) {
            const std::int64_t p = reversed ? steps - 1 - k : k;
            for (std::int64_t o = 0; o < 3 * hidden; ++o) {
                // The hidden projection gh includes the bias. Its candidate part is scaled by r
                // before the tanh.
                const float* w = at(weight, g * 3 * hidden + o, 0, 0) + g * hidden;
                float sum = bias[g * 3 * hidden + o];
                for (std::int64_t i = 0; i < hidden; ++i) sum += w[i] * h[i];
                gh[o] = sum;
            }
            const float* x = at(gi, g, n, p);
            auto* out = const_cast<float*>(at(dst, g, n, p));
            for (std::int64_t j = 0; j < hidden; ++j) {
                const float r = sigmoid(x[j] + gh[j]);
                const float z = sigmoid(x[hidden + j] + gh[hidden + j]);
                const float c = fast_tanh(x[2 * hidden + j] + r * gh[2 * hidden + j]);
                // c + z(h - c) equals (1 - z) c + z h.
                out[j] = c + z * (h[j] - c);
            }
            // h changes only after all of gh has been built from the previous state.
            for (std::int64_t j = 0; j < hidden; ++j) h[j] = out[j];
        }
    }
}

bool dense_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); }

}  // namespace

ggml_tensor* gtcrn_gru_recurrence(ggml_context* ctx, ggml_tensor* gi, ggml_tensor* weight, ggml_tensor* bias,
                                  ggml_tensor* h0, bool odd_groups_reversed) {
    const std::int64_t hidden = h0->ne[0];
    const std::int64_t groups = h0->ne[1];
    const std::int64_t rows = h0->ne[2];
    // Besides the shape match, hidden must fit the stack buffers, and bias is read by flat index,
    // so it must be contiguous.
    if (!dense_f32(gi) || !dense_f32(weight) || !ggml_is_contiguous(bias) || bias->type != GGML_TYPE_F32 ||
        !dense_f32(h0) || hidden <= 0 || hidden > kGTCRNMaxGRUHidden || h0->ne[3] != 1 || gi->ne[0] != 3 * hidden ||
        gi->ne[1] != groups || gi->ne[2] != rows || weight->ne[0] != groups * hidden ||
        weight->ne[1] != 3 * groups * hidden || weight->ne[2] != 1 || weight->ne[3] != 1 ||
        ggml_nelements(bias) != 3 * groups * hidden) {
        throw std::runtime_error("GTCRN grouped RNN shape mismatch");
    }
    ggml_tensor* args[4] = {gi, weight, bias, h0};
    const Direction* direction = odd_groups_reversed ? &kAlternating : &kForward;
    // The result keeps gi's layout with ne0 reduced to hidden. Each step's output is stored at its
    // own position p, even for reversed groups.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, hidden, groups, rows, gi->ne[3], args, 4, compute_recurrence,
                          GGML_N_TASKS_MAX, const_cast<Direction*>(direction));
}

}  // namespace engine::enhance
