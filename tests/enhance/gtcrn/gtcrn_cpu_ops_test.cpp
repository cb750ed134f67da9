/*
 * Checks the GGML CPU operators used by the GTCRN network against plain loops: a transposing copy,
 * the frequency patch gather with its width helper, a depthwise convolution over cached frames,
 * and a grouped GRU recurrence. Each numeric test fills tensors in a context that allocates data,
 * builds a forward graph ending at one output, runs it with a chosen thread count and compares
 * element by element with a reference computed from the same random values. The rejection tests
 * use a context that allocates no tensor data, since only shapes are checked when an operator is
 * called, and compare the message test::error_of reports, "<no error>" for an accepted call.
 */
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "enhance/gtcrn/gtcrn_conv_ops.h"
#include "enhance/gtcrn/gtcrn_gru_op.h"
#include "support/error_text.h"
#include "support/nn_graph_harness.h"

namespace engine::enhance {
namespace {

// Values between -scale and scale, drawn by the shared harness for the given seed.
std::vector<float> random_values(std::size_t count, std::uint32_t seed, float scale = 1.0f) {
    return korvel_test::random_values(count, seed, -scale, scale);
}

// Creates an F32 tensor with the given extents, ne[0] fastest, and copies ggml_nbytes of values
// into it, so values must hold at least the product of ne and the context must allocate tensor
// data.
ggml_tensor* filled(ggml_context* ctx, std::vector<std::int64_t> ne, const std::vector<float>& values) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    std::memcpy(t->data, values.data(), ggml_nbytes(t));
    return t;
}

// Tensors without data, for the operators' shape checks.
struct ShapesOnly {
    // no_alloc is true, so tensors get extents but no data; operators may be called on them to
    // check shapes, but no graph built from them may be computed.
    ggml_context* ctx = ggml_init(ggml_init_params{1 << 20, nullptr, true});
    ~ShapesOnly() { ggml_free(ctx); }
    ggml_tensor* operator()(std::vector<std::int64_t> ne) const {
        return ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    }
};

// Builds a graph ending at result, computes it using the context's own memory as work space, and
// copies the output out as floats, which assumes result is a contiguous F32 tensor. A failed
// compute is only recorded with EXPECT, so the caller still gets a vector of the expected length.
std::vector<float> compute(ggml_context* ctx, ggml_tensor* result, int threads) {
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, result);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS);
    const auto* data = static_cast<const float*>(result->data);
    return std::vector<float>(data, data + ggml_nelements(result));
}

TEST(GTCRNConvOps, TransposeOfDenseAndStridedViews) {
    ggml_init_params params{1 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    const std::vector<float> values = random_values(35, 3);
    // x has ne {5, 7}: seven rows of five, element (r, c) at r * 5 + c.
    ggml_tensor* x = filled(ctx, {5, 7}, values);
    // x itself, and the transposed view of its columns 1 .. 3
    const std::vector<float> dense = compute(ctx, gtcrn_transpose(ctx, x), 2);
    // The view keeps x's row stride and starts nb[0] bytes in, so it covers columns 1 to 3 of
    // every row; ggml_transpose then swaps its extents and strides to {7, 3}, giving
    // gtcrn_transpose a non-contiguous operand whose transpose is that 3-wide block.
    ggml_tensor* view = ggml_transpose(ctx, ggml_view_2d(ctx, x, 3, 7, x->nb[1], x->nb[0]));
    const std::vector<float> strided = compute(ctx, gtcrn_transpose(ctx, view), 1);
    ASSERT_EQ(dense.size(), 35u);
    ASSERT_EQ(strided.size(), 21u);
    for (std::size_t r = 0; r < 7; ++r) {
        // The dense result has ne {7, 5}: x's element (r, c) lands at c * 7 + r, e.g. (2, 4) at
        // 30.
        for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(dense[c * 7 + r], values[r * 5 + c]);
        // The strided result is rows of three, so each must equal columns 1 to 3 of the same row
        // of x.
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(strided[r * 3 + c], values[r * 5 + c + 1]);
    }
    ggml_free(ctx);
}

// One patch gather to check: input width and channels, the layout given to the operator, and the
// threads used to compute it.
struct PatchCase {
    std::int64_t width, channels;
    GTCRNPatchLayout layout;
    int threads;
};

TEST(GTCRNConvOps, PatchesMatchAnExplicitlyPaddedInput) {
    const PatchCase cases[] = {
        {9, 4, {5, 2, 2, 2, 1, 32, 1}, 1},      // encoder: stride 2, rows padded
        {9, 4, {5, 2, 2, 2, 2, 16, 1, 16}, 2},  // more patches than outputs
        {7, 4, {3, 1, 1, 1, 2, 16, 1}, 2},      // two groups over two threads
        {3, 2, {5, 1, 2, 1, 1, 16, 2}, 1},      // decoder zero insertion
        {4, 3, {5, 1, 2, 1, 3, 5, 2}, 3},       // zero insertion, one channel per group
        {1, 1, {3, 1, 1, 1, 1, 3, 1}, 1},       // a single bin: both neighbours zero
        {2, 1, {3, 1, 4, 0, 1, 4, 1}, 1},       // padding wider than the kernel
        {5, 2, {1, 1, 0, 0, 1, 2, 1}, 1},       // pointwise
        {6, 2, {7, 1, 3, 3, 1, 14, 1}, 1},      // a width without a dedicated kernel
    };
    for (const PatchCase& c : cases) {
        const GTCRNPatchLayout& l = c.layout;
        SCOPED_TRACE(::testing::Message() << "W " << c.width << " C " << c.channels << " K " << l.kernel << " spread "
                                          << l.spread << " groups " << l.groups);
        ggml_init_params params{4 << 20, nullptr, false};
        ggml_context* ctx = ggml_init(params);
        const std::vector<float> x = random_values(static_cast<std::size_t>(c.width * c.channels), 7);
        // The result holds l.rows floats per patch, patches per group, groups outermost.
        const std::vector<float> actual =
            compute(ctx, gtcrn_frequency_patches(ctx, filled(ctx, {c.width, c.channels}, x), l), c.threads);

        // The input spread and zero padded explicitly, then every patch read plainly.
        const std::int64_t padded_width = c.width * l.spread + l.pad_before + l.pad_after;
        // Each input sample sits spread positions apart, so spread 2 leaves a zero after every
        // sample, the last included; width 3, spread 2 and pads 2 and 1 give a padded width of 9
        // with samples at 2, 4 and 6.
        std::vector<float> padded(static_cast<std::size_t>(padded_width * c.channels), 0.0f);
        for (std::int64_t ch = 0; ch < c.channels; ++ch) {
            for (std::int64_t i = 0; i < c.width; ++i) {
                padded[ch * padded_width + l.pad_before + i * l.spread] = x[ch * c.width + i];
            }
        }
        // The valid-convolution count: width 9, spread 1, pads 2 and 2, kernel 5 and stride 2 give
        // (13 - 5) / 2 + 1 = 5 patches.
        const std::int64_t out_width = (padded_width - l.kernel) / l.stride + 1;
        ASSERT_EQ(gtcrn_patch_width(c.width, l), out_width);
        // The operator emits at least l.columns patches; with 5 real outputs and 16 columns,
        // patches 5 to 15 are extra.
        const std::int64_t made = std::max(out_width, l.columns);
        const std::int64_t per_group = c.channels / l.groups;
        ASSERT_EQ(actual.size(), static_cast<std::size_t>(l.rows * made * l.groups));
        for (std::int64_t g = 0; g < l.groups; ++g) {
            for (std::int64_t o = 0; o < made; ++o) {
                for (std::int64_t r = 0; r < l.rows; ++r) {
                    float expected = 0.0f;
                    // Row r of a patch is tap r % kernel of channel r / kernel within the group.
                    // Rows past per_group * kernel are zero padding, and an extra patch still
                    // reads any padded column that exists, becoming zero only past the padded end.
                    const std::int64_t column = o * l.stride + r % l.kernel;
                    if (r < per_group * l.kernel && column < padded_width) {
                        expected = padded[(g * per_group + r / l.kernel) * padded_width + column];
                    }
                    // Row r of patch o in group g; the extra message pins the first differing
                    // element.
                    ASSERT_EQ(actual[(g * made + o) * l.rows + r], expected) << g << " " << o << " " << r;
                }
            }
        }
        ggml_free(ctx);
    }
}

// One depthwise case: bins, channels, kernel extents in frequency and time, frame spacing between
// time taps, and threads.
struct DepthwiseCase {
    std::int64_t width, channels, kernel_width, kernel_frames, dilation;
    int threads;
};

TEST(GTCRNConvOps, DepthwiseFrameConvMatchesPlainLoops) {
    const DepthwiseCase cases[] = {
        {33, 16, 3, 3, 5, 1},  // the network's widest dilation
        {33, 16, 3, 3, 1, 3},  // channels over threads
        {1, 2, 3, 3, 2, 1},    // one bin: only the centre tap reads input
        {6, 3, 5, 2, 4, 1},    // two frames a kernel, wider kernel
        {4, 2, 1, 3, 1, 1},    // no frequency taps around the centre
    };
    const float slope = 0.25f;
    for (const DepthwiseCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "W " << c.width << " C " << c.channels << " KW " << c.kernel_width
                                          << " KT " << c.kernel_frames << " d " << c.dilation);
        const std::int64_t W = c.width, C = c.channels, KW = c.kernel_width, KT = c.kernel_frames;
        // History the op needs: the kernel reaches back (KT - 1) * dilation frames, e.g. 3 taps at
        // dilation 5 need 10 cached frames. The op takes no dilation argument, so it can only
        // learn the spacing from this cache depth and KT.
        const std::int64_t cached = (KT - 1) * c.dilation;
        ggml_init_params params{4 << 20, nullptr, false};
        ggml_context* ctx = ggml_init(params);
        const auto cache = random_values(static_cast<std::size_t>(W * cached * C), 1);
        const auto frame = random_values(static_cast<std::size_t>(W * C), 2);
        const auto kernel = random_values(static_cast<std::size_t>(KW * KT * C), 3);
        const auto shift = random_values(static_cast<std::size_t>(C), 4);
        // Operands: cache {W, cached, C}, new frame {W, C}, kernel {KW, KT, 1, C} with one filter
        // per channel, a per-channel shift and one slope shared by every channel.
        const std::vector<float> actual =
            compute(ctx,
                    gtcrn_depthwise_frame_conv(ctx, filled(ctx, {W, cached, C}, cache), filled(ctx, {W, C}, frame),
                                               filled(ctx, {KW, KT, 1, C}, kernel), filled(ctx, {C}, shift),
                                               filled(ctx, {1}, {slope})),
                    c.threads);
        ASSERT_EQ(actual.size(), static_cast<std::size_t>(W * C));
        for (std::int64_t ch = 0; ch < C; ++ch) {
            for (std::int64_t f = 0; f < W; ++f) {
                // Each output starts from its channel's shift and adds KT time taps times KW
                // frequency taps before the slope is applied.
                double sum = shift[ch];
                for (std::int64_t t = 0; t < KT; ++t) {
                    // window frame t d: a cached frame, or the new one at the end
                    const std::int64_t wf = t * c.dilation;
                    for (std::int64_t k = 0; k < KW; ++k) {
                        // Frequency taps are centred on f and bins outside [0, W) add nothing, so
                        // with W 1 only the centre tap of a 3-wide kernel contributes.
                        const std::int64_t col = f + k - KW / 2;
                        if (col < 0 || col >= W) continue;
                        // Only the last tap has wf equal to cached and reads the new frame; the
                        // others read every dilation-th cached frame, so with 10 cached frames at
                        // dilation 5 only frames 0 and 5 are used.
                        const float v = wf < cached ? cache[(ch * cached + wf) * W + col] : frame[ch * W + col];
                        sum += static_cast<double>(kernel[(ch * KT + t) * KW + k]) * v;
                    }
                }
                // Positive sums pass unchanged, the rest are scaled by the shared slope 0.25.
                const double expected = sum > 0.0 ? sum : sum * slope;
                ASSERT_NEAR(actual[ch * W + f], expected, 1e-5) << ch << " " << f;
            }
        }
        ggml_free(ctx);
    }
}

TEST(GTCRNConvOps, RejectOperandsThatDoNotFit) {
    ShapesOnly t;
    ggml_context* ctx = t.ctx;
    const char* patch_error = "GTCRN frequency conv input shape mismatch";
    // A valid layout for 33 bins of 16 channels: two groups of 8 channels with a 5-wide kernel
    // need 40 rows per patch, so 40 is accepted and 39 below is not.
    EXPECT_EQ(test::error_of([&] { gtcrn_frequency_patches(ctx, t({33, 16}), {5, 1, 2, 2, 2, 40, 1}); }), "<no error>");
    EXPECT_EQ(test::error_of([&] {
                  gtcrn_frequency_patches(ctx, t({33, 16}), {5, 1, 2, 2, 3, 40, 1});
              }),
              patch_error);  // groups do not divide the channels
    EXPECT_EQ(test::error_of([&] {
                  gtcrn_frequency_patches(ctx, t({33, 16}), {5, 1, 2, 2, 2, 39, 1});
              }),
              patch_error);  // fewer rows than a patch holds
    EXPECT_EQ(test::error_of([&] {
                  gtcrn_frequency_patches(ctx, t({2, 1}), {5, 1, 1, 1, 1, 5, 1});
              }),
              patch_error);  // kernel wider than the padded input
    EXPECT_EQ(test::error_of([&] { gtcrn_frequency_patches(ctx, t({2, 1}), {3, 1, 1, 1, 1, 3, 3}); }), patch_error);

    const char* cache_error = "GTCRN conv cache shape mismatch";
    // Only the cache and kernel shapes vary; the frame is always 33 bins by 16 channels with a
    // 16-wide shift and one slope.
    auto depthwise = [&](std::vector<std::int64_t> cache, std::vector<std::int64_t> kernel) {
        return test::error_of([&] {
            gtcrn_depthwise_frame_conv(ctx, t(cache), t({33, 16}), t(kernel), t({16}), t({1}));
        });
    };
    // Four cached frames with three time taps means a spacing of 2.
    EXPECT_EQ(depthwise({33, 4, 16}, {3, 3, 1, 16}), "<no error>");
    EXPECT_EQ(depthwise({33, 5, 16}, {3, 3, 1, 16}), cache_error);  // frames not a multiple of the taps
    EXPECT_EQ(depthwise({32, 4, 16}, {3, 3, 1, 16}), cache_error);  // bins differ
    EXPECT_EQ(depthwise({33, 4, 16}, {2, 3, 1, 16}), cache_error);  // even kernel width
    EXPECT_EQ(depthwise({33, 4, 16}, {3, 3, 1, 8}), cache_error);   // channels differ
}

// One recurrence layout: hidden size per group, groups, independent rows, time steps, whether odd
// groups run backwards, and threads.
struct RecurrenceCase {
    std::int64_t hidden, groups, rows, steps;
    bool odd_groups_reversed;
    int threads;
};

// Plain loops in double: every group, row and position, one GRU step at a time.
std::vector<double> reference(const RecurrenceCase& c, const std::vector<float>& gi, const std::vector<float>& w,
                              const std::vector<float>& b, const std::vector<float>& h0) {
    const std::int64_t H = c.hidden, G = c.groups, N = c.rows, S = c.steps;
    auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    std::vector<double> out(static_cast<std::size_t>(H * G * N * S));
    for (std::int64_t g = 0; g < G; ++g) {
        for (std::int64_t n = 0; n < N; ++n) {
            // Each group and row is its own chain, starting from its slice of h0 and carrying h
            // across steps.
            std::vector<double> h(static_cast<std::size_t>(H));
            for (std::int64_t j = 0; j < H; ++j) h[j] = h0[(n * G + g) * H + j];
            const bool reversed = c.odd_groups_reversed && g % 2 == 1;
            for (std::int64_t k = 0; k < S; ++k) {
                // A reversed group visits positions S - 1 down to 0 and writes each state at the
                // position it read, so its output stays aligned in time with its input.
                const std::int64_t p = reversed ? S - 1 - k : k;
                // gh over the full block matrix: off-diagonal blocks are zero.
                std::vector<double> gh(static_cast<std::size_t>(3 * H));
                for (std::int64_t o = 0; o < 3 * H; ++o) {
                    // Group g reads rows g * 3H up to g * 3H + 3H - 1 and only its own H columns;
                    // with H 4, group 2 reads rows 24 to 35, columns 8 to 11.
                    const std::int64_t row = g * 3 * H + o;
                    double sum = b[row];
                    for (std::int64_t i = 0; i < H; ++i) sum += w[row * G * H + g * H + i] * h[i];
                    gh[o] = sum;
                }
                // gi holds 3H input preactivations per step, row and group, in the order reset,
                // update, candidate.
                const float* x = gi.data() + ((p * N + n) * G + g) * 3 * H;
                std::vector<double> next(static_cast<std::size_t>(H));
                for (std::int64_t j = 0; j < H; ++j) {
                    const double r = sigmoid(x[j] + gh[j]);
                    const double z = sigmoid(x[H + j] + gh[H + j]);
                    // The reset gate scales the whole recurrent part of the candidate, bias
                    // included, because gh already holds b.
                    const double cand = std::tanh(x[2 * H + j] + r * gh[2 * H + j]);
                    // The update gate z weighs the previous state against the candidate.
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
        const auto gi_v = random_values(static_cast<std::size_t>(3 * H * G * c.rows * c.steps), 1, 1.5f);
        // Left mutable: its off-diagonal blocks are zeroed for the reference after the op has run
        // on the full matrix.
        auto w_v = random_values(static_cast<std::size_t>(G * H * 3 * G * H), 2, 1.5f);
        const auto b_v = random_values(static_cast<std::size_t>(3 * G * H), 3, 1.5f);
        const auto h0_v = random_values(static_cast<std::size_t>(H * G * c.rows), 4, 1.5f);
        ggml_tensor* result = gtcrn_gru_recurrence(ctx, filled(ctx, {3 * H, G, c.rows, c.steps}, gi_v),
                                                   filled(ctx, {G * H, 3 * G * H}, w_v), filled(ctx, {3 * G * H}, b_v),
                                                   filled(ctx, {H, G, c.rows}, h0_v), c.odd_groups_reversed);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, result);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, c.threads), GGML_STATUS_SUCCESS);
        // Off-diagonal blocks are read by no group: zero them for the reference.
        for (std::int64_t row = 0; row < 3 * G * H; ++row) {
            for (std::int64_t col = 0; col < G * H; ++col) {
                // col / H is the group owning a column and row / (3H) the group owning a row.
                // filled copied w_v into the tensor, so zeroing now leaves the op's input
                // non-zero, and a match shows the op ignored those blocks.
                if (col / H != row / (3 * H)) w_v[row * G * H + col] = 0.0f;
            }
        }
        const std::vector<double> expected = reference(c, gi_v, w_v, b_v, h0_v);
        const auto* actual = static_cast<const float*>(result->data);
        ASSERT_EQ(ggml_nelements(result), static_cast<std::int64_t>(expected.size()));
        // Absolute tolerance 1e-5 between the float output and the double reference.
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 1e-5) << i;
        ggml_free(ctx);
    }
}

TEST(GTCRNGRURecurrence, RejectsMismatchedOperands) {
    ShapesOnly t;
    ggml_context* ctx = t.ctx;
    auto recurrence = [&](std::vector<std::int64_t> gi, std::vector<std::int64_t> weight, std::int64_t bias,
                          std::vector<std::int64_t> h0) {
        return test::error_of([&] { gtcrn_gru_recurrence(ctx, t(gi), t(weight), t({bias}), t(h0), false); });
    };
    const char* message = "GTCRN grouped RNN shape mismatch";
    // A consistent set: 12 gates give H 4, two groups give GH 8 and 3GH 24, and h0 is {H, G,
    // rows}.
    EXPECT_EQ(recurrence({12, 2, 1, 3}, {8, 24}, 24, {4, 2, 1}), "<no error>");
    EXPECT_EQ(recurrence({11, 2, 1, 3}, {8, 24}, 24, {4, 2, 1}), message);       // gates not 3H
    EXPECT_EQ(recurrence({12, 2, 1, 3}, {8, 24}, 12, {4, 2, 1}), message);       // bias of one group
    EXPECT_EQ(recurrence({12, 2, 2, 3}, {8, 24}, 24, {4, 2, 1}), message);       // rows differ
    // Every extent agrees here (3 x 65 = 195), so the only cause left is the hidden size, which
    // the op caps below 65.
    EXPECT_EQ(recurrence({195, 1, 1, 1}, {65, 195}, 195, {65, 1, 1}), message);  // hidden above the limit
}

}  // namespace
}  // namespace engine::enhance
