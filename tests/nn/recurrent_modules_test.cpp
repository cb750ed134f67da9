/*
 * Checks the LSTM graph modules against a plain CPU reference: one cell step at batch 1 and 3,
 * forward and reversed sequences with their final states, the bidirectional concatenation, and the
 * refusal messages for bad configs, shapes and contexts. Each test uploads values through
 * NnGraphHarness, runs the built graph and compares with ref::lstm_step within 1e-5. Sequence
 * inputs are [time, I] and sequence states are [1, H], so every reference step runs at batch 1.
 */
#include <gtest/gtest.h>

#include "nn/recurrent_modules.h"
#include "support/nn_graph_harness.h"
#include "support/nn_reference.h"
#include "support/nn_test_util.h"

namespace {

using namespace engine::nn;
using korvel_test::expect_near_all;
using korvel_test::NnGraphHarness;
using korvel_test::random_values;
namespace ref = korvel_test::ref;

ref::LstmWeights random_lstm(int64_t I, int64_t H, uint32_t seed) {
    // Seeds seed to seed + 3 give four distinct tensors: input weights 4*H x I, recurrent weights
    // 4*H x H and two 4*H biases, with the four gates stacked along the 4*H rows.
    return {random_values(4 * H * I, seed), random_values(4 * H * H, seed + 1), random_values(4 * H, seed + 2),
            random_values(4 * H, seed + 3)};
}

// Shapes mirror random_lstm, and the order w_ih, w_hh, b_ih, b_hh must follow the LSTMWeights
// field order.
LSTMWeights upload(NnGraphHarness& h, const ref::LstmWeights& w, int64_t I, int64_t H) {
    return {h.input({4 * H, I}, w.w_ih), h.input({4 * H, H}, w.w_hh), h.input({4 * H}, w.b_ih),
            h.input({4 * H}, w.b_hh)};
}

// Reference pass over [time, I]: returns the [time, H] outputs and leaves the final state in h and c.
std::vector<float> reference_sequence(const std::vector<float>& x, int64_t time, int64_t I, int64_t H,
                                      const ref::LstmWeights& w, bool reverse, std::vector<float>& h,
                                      std::vector<float>& c) {
    std::vector<float> out(time * H);
    for (int64_t s = 0; s < time; ++s) {
        // Reverse walks t from time - 1 down to 0 but still writes each output at row t, so the
        // reversed sequence comes out in time order; with time 5, s = 0 handles t = 4.
        const int64_t t = reverse ? time - 1 - s : s;
        // h and c are updated in place, so each step starts from the state the previous step left.
        ref::lstm_step(std::vector<float>(x.begin() + t * I, x.begin() + (t + 1) * I), 1, I, H, w, h, c);
        std::copy(h.begin(), h.end(), out.begin() + t * H);
    }
    return out;
}

TEST(RecurrentModules, LstmCellMatchesReference) {
    const int64_t I = 5, H = 4;
    for (int64_t batch : {1, 3}) {
        NnGraphHarness h;
        const auto w = random_lstm(I, H, 800);
        const auto xv = random_values(batch * I, 810 + batch);
        // hv and cv are uploaded first and only then overwritten by the reference step, so the
        // graph sees the initial state.
        auto hv = random_values(batch * H, 820), cv = random_values(batch * H, 821);
        const LSTMState next = LSTMCellModule(LSTMCellConfig(I, H))
                                   .build(h.ctx(), h.input({batch, I}, xv), h.input({batch, H}, hv),
                                          h.input({batch, H}, cv), upload(h, w, I, H));
        const auto out = h.run({next.hidden, next.cell});
        // Turns hv and cv into the expected next hidden and cell values.
        ref::lstm_step(xv, batch, I, H, w, hv, cv);
        expect_near_all(out[0], hv, 1e-5f, "hidden");
        expect_near_all(out[1], cv, 1e-5f, "cell");
    }
}

TEST(RecurrentModules, SequencesAndBidirectionalMatchReference) {
    const int64_t I = 3, H = 4, T = 5;
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const auto wf = random_lstm(I, H, 900), wr = random_lstm(I, H, 910);
    const auto xv = random_values(T * I, 920);
    const auto h0 = random_values(H, 921), c0 = random_values(H, 922), h1 = random_values(H, 923),
               c1 = random_values(H, 924);
    const LogicalTensor x = h.input({T, I}, xv);
    const LSTMWeights f = upload(h, wf, I, H), r = upload(h, wr, I, H);
    const LSTMState s0{h.input({1, H}, h0), h.input({1, H}, c0)}, s1{h.input({1, H}, h1), h.input({1, H}, c1)};
    const auto fwd = LSTMSequenceModule(LSTMSequenceConfig(I, H)).build(ctx, x, s0.hidden, s0.cell, f);
    // Static build overload; the third config argument makes this sequence run in reverse.
    const auto rev = LSTMSequenceModule::build(LSTMSequenceConfig(I, H, true), ctx, x, s1.hidden, s1.cell, r);
    // Uses the same weights and initial states as fwd and rev, so its two halves must match those
    // runs.
    const auto bi = BidirectionalLSTMModule(LSTMSequenceConfig(I, H)).build(ctx, x, s0, s1, f, r);
    // Each step concatenates both directions, giving 2 * H features.
    EXPECT_EQ(bi.sequence.shape, (TensorShape{T, 2 * H}));
    const auto out =
        h.run({fwd.sequence, fwd.hidden, fwd.cell, rev.sequence, rev.hidden, rev.cell, bi.sequence, bi.reverse_hidden});

    // Copies, so each reference pass evolves its own state and h0, c0, h1, c1 stay unchanged.
    std::vector<float> fh = h0, fc = c0, rh = h1, rc = c1;
    const auto e_fwd = reference_sequence(xv, T, I, H, wf, false, fh, fc);
    const auto e_rev = reference_sequence(xv, T, I, H, wr, true, rh, rc);
    expect_near_all(out[0], e_fwd, 1e-5f, "forward sequence");
    expect_near_all(out[1], fh, 1e-5f, "forward hidden");
    expect_near_all(out[2], fc, 1e-5f, "forward cell");
    expect_near_all(out[3], e_rev, 1e-5f, "reverse sequence in time order");
    // The reverse pass finishes on row 0, so its final hidden is the state after that row.
    expect_near_all(out[4], rh, 1e-5f, "reverse hidden after row 0");
    expect_near_all(out[5], rc, 1e-5f, "reverse cell");
    std::vector<float> e_bi;
    // Each expected bidirectional row is the H forward values followed by the H reverse values for
    // the same t.
    for (int64_t t = 0; t < T; ++t) {
        e_bi.insert(e_bi.end(), e_fwd.begin() + t * H, e_fwd.begin() + (t + 1) * H);
        e_bi.insert(e_bi.end(), e_rev.begin() + t * H, e_rev.begin() + (t + 1) * H);
    }
    expect_near_all(out[6], e_bi, 1e-5f, "bidirectional");
    expect_near_all(out[7], rh, 1e-5f, "bidirectional reverse hidden");
}

TEST(RecurrentModules, Errors) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const int64_t I = 3, H = 2;
    const auto w = upload(h, random_lstm(I, H, 1), I, H);
    const LogicalTensor x = h.input({2, I}, random_values(2 * I, 1));
    const LogicalTensor hid = h.input({2, H}, random_values(2 * H, 1));
    const LogicalTensor wide = h.input({2, H + 1}, random_values(2 * (H + 1), 1));
    LSTMWeights no_bias = w;
    // A default LogicalTensor is invalid, which build reports by field name.
    no_bias.bias_ih = LogicalTensor{};
    // Expected shapes come from the config: with config input 4 the cell wants [2, 4] but x is [2,
    // 3], and a sequence wants [1, H] initial states, so a [2, 2] hidden is refused.
    korvel_test::expect_errors({
        {"cell config", [] { LSTMCellConfig c(0, 2); }, "LSTMCellConfig dimensions must be positive"},
        {"sequence config", [] { LSTMSequenceConfig c(2, 0); }, "LSTMSequenceConfig dimensions must be positive"},
        {"hidden width", [&] { LSTMCellModule::build(LSTMCellConfig(I, H), ctx, x, wide, hid, w); },
         "hidden shape mismatch: expected [2, 2], got [2, 3]"},
        {"missing bias", [&] { LSTMCellModule::build(LSTMCellConfig(I, H), ctx, x, hid, hid, no_bias); },
         "bias_ih is invalid"},
        {"input width", [&] { LSTMCellModule::build(LSTMCellConfig(I + 1, H), ctx, x, hid, hid, w); },
         "input shape mismatch: expected [2, 4], got [2, 3]"},
        {"sequence initial", [&] { LSTMSequenceModule::build(LSTMSequenceConfig(I, H), ctx, x, hid, hid, w); },
         "initial_hidden shape mismatch: expected [1, 2], got [2, 2]"},
        {"null context", [&] { LSTMCellModule::build(LSTMCellConfig(I, H), ModuleBuildContext{}, x, hid, hid, w); },
         "ModuleBuildContext.ggml is null"},
    });
}

}  // namespace
