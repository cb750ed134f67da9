/*
 * Checks the grouped GRU recurrence operator on its own: for several hidden sizes, group counts,
 * rows, step counts and thread counts it compares the operator's output with a double-precision
 * loop over every chain, and it checks that inconsistent operand shapes are refused with one
 * message. Inputs are seeded random values copied into a GGML context that allocates data; the
 * rejection test uses a context that allocates none, since only shapes are checked.
 */
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "enhance/gtcrn/gtcrn_gru_op.h"
#include "support/error_text.h"

namespace engine::enhance {
namespace {

// One recurrence layout: hidden size per group, groups, independent rows, time steps, whether odd
// groups run backwards, and threads.
struct RecurrenceCase {
    std::int64_t hidden, groups, rows, steps;
    bool odd_groups_reversed;
    int threads;
};

// Uniform values in [-1.5, 1.5] from a Mersenne Twister seeded with seed, so a seed gives the same
// sequence each time.
std::vector<float> random_values(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

// Copies ggml_nbytes of values into a new F32 tensor, so values must cover the product of ne and
// the context must allocate data.
ggml_tensor* filled(ggml_context* ctx, std::vector<std::int64_t> ne, const std::vector<float>& values) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    std::memcpy(t->data, values.data(), ggml_nbytes(t));
    return t;
}

// Plain loops in double: every group, row and position, one GRU step at a time.
std::vector<double> reference(const RecurrenceCase& c, const std::vector<float>& gi, const std::vector<float>& w,
                              const std::vector<float>& b, const std::vector<float>& h0) {
    const std::int64_t H = c.hidden, G = c.groups, N = c.rows, S = c.steps;
    auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    std::vector<double> out(static_cast<std::size_t>(H * G * N * S));
    for (std::int64_t g = 0; g < G; ++g) {
        for (std::int64_t n = 0; n < N; ++n) {
            std::vector<double> h(static_cast<std::size_t>(H));
            // h0 has ne {H, G, rows}, so chain (n, g) starts at (n * G + g) * H.
            for (std::int64_t j = 0; j < H; ++j) h[j] = h0[(n * G + g) * H + j];
            const bool reversed = c.odd_groups_reversed && g % 2 == 1;
            for (std::int64_t k = 0; k < S; ++k) {
                // A reversed group walks positions from S - 1 down to 0 and stores each state at
                // the position it read.
                const std::int64_t p = reversed ? S - 1 - k : k;
                // gh over the full block matrix: off-diagonal blocks are zero.
                std::vector<double> gh(static_cast<std::size_t>(3 * H));
                for (std::int64_t o = 0; o < 3 * H; ++o) {
                    // Group g uses rows g * 3H onward and only its own H columns; with H 3 and G
                    // 2, group 1 reads rows 9 to 17, columns 3 to 5.
                    const std::int64_t row = g * 3 * H + o;
                    double sum = b[row];
                    for (std::int64_t i = 0; i < H; ++i) sum += w[row * G * H + g * H + i] * h[i];
                    gh[o] = sum;
                }
                // Preactivations per step, row and group, in the order reset, update, candidate.
                const float* x = gi.data() + ((p * N + n) * G + g) * 3 * H;
                std::vector<double> next(static_cast<std::size_t>(H));
                for (std::int64_t j = 0; j < H; ++j) {
                    const double r = sigmoid(x[j] + gh[j]);
                    const double z = sigmoid(x[H + j] + gh[H + j]);
                    // The reset gate scales the whole recurrent term of the candidate, bias
                    // included, since gh already holds b.
                    const double cand = std::tanh(x[2 * H + j] + r * gh[2 * H + j]);
                    next[j] = (1.0 - z) * cand + z * h[j];
                    out[((p * N + n) * G + g) * H + j] = next[j];
                }
                h = next;
            }
        }
    }
    return out;
}

TEST(GTCRNGRURecurrence, MatchesPlainLoopsForEveryLayout) {
    const RecurrenceCase cases[] = {
        {4, 4, 1, 33, true, 1},   // bidirectional intra pass
        {4, 4, 1, 33, true, 3},   // the same chains split over threads
        {8, 2, 33, 1, false, 1},  // one inter step over many rows
        {16, 1, 1, 1, false, 1},  // attention cell
        {1, 1, 1, 1, true, 2},    // smallest sizes, more threads than chains
        {3, 2, 2, 5, true, 2},    // odd hidden size, reversed group, several rows
    };
    for (const RecurrenceCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "H " << c.hidden << " G " << c.groups << " N " << c.rows << " S "
                                          << c.steps << " threads " << c.threads);
        const std::int64_t H = c.hidden, G = c.groups;
        ggml_init_params params{16 << 20, nullptr, false};
        ggml_context* ctx = ggml_init(params);
        // Gate inputs have ne {3H, G, rows, steps}; the output is expected with ne {H, G, rows,
        // steps}.
        const auto gi_v = random_values(static_cast<std::size_t>(3 * H * G * c.rows * c.steps), 1);
        auto w_v = random_values(static_cast<std::size_t>(G * H * 3 * G * H), 2);
        const auto b_v = random_values(static_cast<std::size_t>(3 * G * H), 3);
        const auto h0_v = random_values(static_cast<std::size_t>(H * G * c.rows), 4);
        ggml_tensor* result = gtcrn_gru_recurrence(ctx, filled(ctx, {3 * H, G, c.rows, c.steps}, gi_v),
                                                   filled(ctx, {G * H, 3 * G * H}, w_v), filled(ctx, {3 * G * H}, b_v),
                                                   filled(ctx, {H, G, c.rows}, h0_v), c.odd_groups_reversed);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, result);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, c.threads), GGML_STATUS_SUCCESS);
        // Off-diagonal blocks are read by no group: zero them for the reference.
        for (std::int64_t row = 0; row < 3 * G * H; ++row) {
            for (std::int64_t col = 0; col < G * H; ++col) {
                // The block rows of group row / (3H) only own columns of group col / H; zeroing
                // the rest after the op ran on the full matrix leaves its input unchanged, so a
                // match shows those blocks were ignored.
                if (col / H != row / (3 * H)) w_v[row * G * H + col] = 0.0f;
            }
        }
        const std::vector<double> expected = reference(c, gi_v, w_v, b_v, h0_v);
        const auto* actual = static_cast<const float*>(result->data);
        ASSERT_EQ(ggml_nelements(result), static_cast<std::int64_t>(expected.size()));
        // Absolute tolerance 1e-5 between float output and double reference.
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 1e-5) << i;
        ggml_free(ctx);
    }
}

TEST(GTCRNGRURecurrence, RejectsMismatchedOperands) {
    // no_alloc is true: the tensors carry shapes only and are never computed.
    ggml_init_params params{1 << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    auto t = [&](std::vector<std::int64_t> ne) {
        return ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    };
    const char* message = "GTCRN grouped RNN shape mismatch";
    EXPECT_EQ(test::error_of([&] {
                  // A consistent set: 12 gates give H 4, G 2 gives GH 8 and 3GH 24, bias 24 and h0
                  // {4, 2, 1}.
                  gtcrn_gru_recurrence(ctx, t({12, 2, 1, 3}), t({8, 24}), t({24}), t({4, 2, 1}), false);
              }),
              "<no error>");
    EXPECT_EQ(test::error_of([&] {
                  // 11 gate inputs are not a multiple of three.
                  gtcrn_gru_recurrence(ctx, t({11, 2, 1, 3}), t({8, 24}), t({24}), t({4, 2, 1}), false);
              }),
              message);
    EXPECT_EQ(test::error_of([&] {
                  // A bias of 12 covers one group's 3H, not all 3GH.
                  gtcrn_gru_recurrence(ctx, t({12, 2, 1, 3}), t({8, 24}), t({12}), t({4, 2, 1}), false);
              }),
              message);
    EXPECT_EQ(test::error_of([&] {
                  // Two rows of gate inputs against one row of h0.
                  gtcrn_gru_recurrence(ctx, t({12, 2, 2, 3}), t({8, 24}), t({24}), t({4, 2, 1}), false);
              }),
              message);
    EXPECT_EQ(test::error_of([&] {
                  // All extents agree (3 x 65 = 195), so only the hidden size of 65 is left to
                  // refuse.
                  gtcrn_gru_recurrence(ctx, t({195, 1, 1, 1}), t({65, 195}), t({195}), t({65, 1, 1}), false);
              }),
              message);
    ggml_free(ctx);
}

}  // namespace
}  // namespace engine::enhance
