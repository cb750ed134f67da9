// The frame-batched dense kernels and their graph node against a plain
// double-precision loop: every kernel the processor runs, single- and
// half-precision panels, tails in rows, input columns and frames, strided and
// overlapping input parts, epilogues.
#include <gtest/gtest.h>

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "enhance/rnnoise/rnnoise_dense.h"
#include "support/error_text.h"
#include "support/nn_graph_harness.h"

namespace {

using namespace engine::enhance;
using engine::test::error_of;

// Draws n values between -scale and scale from the shared test helper. Each caller passes its own
// seed, so weights, biases and inputs differ from one another.
std::vector<float> uniform(std::size_t n, float scale, std::uint32_t seed) {
    return korvel_test::random_values(n, seed, -scale, scale);
}

// One slice of the dense layer's input. For frame t it covers width values starting at offset + t
// * stride. A stride wider than the width skips columns; a stride narrower than the width makes
// neighbouring frames overlap.
struct Part {
    std::size_t offset;  // into the input buffer
    std::size_t stride;
    std::int64_t width;
};

// Rounds each value to half precision and back, so every result is exactly representable in half
// precision and can be stored that way with no change.
std::vector<float> half_exact(std::vector<float> v) {
    for (float& x : v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    return v;
}

// Weights in single precision, or exact in half precision (then packed as
// half precision unless `allow_half` is false).
struct Layer {
    std::int64_t rows;
    std::int64_t cols;
    std::vector<float> weight;
    std::vector<float> bias;
    // Built from weight and bias after any rounding, so the pack and the reference loop see
    // identical weights.
    RnnoiseDensePack pack;

    // Members are initialised in declaration order, so weight and bias are filled before pack
    // reads them. With half set, the conditional first stores the rounded values back into weight
    // and then passes their data. The bias uses seed + 1.
    Layer(std::int64_t rows, std::int64_t cols, std::uint32_t seed, bool half = false, bool allow_half = true)
        : rows(rows),
          cols(cols),
          weight(uniform(static_cast<std::size_t>(rows * cols), 0.2f, seed)),
          bias(uniform(static_cast<std::size_t>(rows), 0.5f, seed + 1)),
          pack((half ? weight = half_exact(weight) : weight).data(), bias.data(), rows, cols, allow_half) {}
};

// Double-precision versions of the activations; None and any other value return x unchanged.
double activate(double x, RnnoiseActivation activation) {
    if (activation == RnnoiseActivation::Tanh) return std::tanh(x);
    if (activation == RnnoiseActivation::Sigmoid) return 1.0 / (1.0 + std::exp(-x));
    return x;
}

// Frame t's rows, from the parts concatenated in order.
std::vector<float> reference(const Layer& layer, const std::vector<float>& input, const std::vector<Part>& parts,
                             std::int64_t frames, RnnoiseActivation activation) {
    // The result is packed frame after frame, entry t * rows + r, with no row padding, unlike the
    // strided kernel output it is compared with.
    std::vector<float> out;
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<double> x;
        for (const Part& p : parts) {
            // Concatenates every part's width values for frame t. x has exactly layer.cols entries
            // only when the widths add up to cols, which every caller keeps.
            for (std::int64_t k = 0; k < p.width; ++k) x.push_back(input[p.offset + t * p.stride + k]);
        }
        for (std::int64_t r = 0; r < layer.rows; ++r) {
            double sum = layer.bias[r];
            // Weights are row-major, rows by cols. The sum runs in double, so the only rounding to
            // float is the final cast.
            for (std::int64_t k = 0; k < layer.cols; ++k) sum += double(layer.weight[r * layer.cols + k]) * x[k];
            out.push_back(static_cast<float>(activate(sum, activation)));
        }
    }
    return out;
}

// Fills a run with raw pointers into the caller's layer, input and output, which must outlive it.
// Each part becomes the next entry of run.inputs, counted by input_count.
RnnoiseDenseRun make_run(const Layer& layer, const std::vector<float>& input, const std::vector<Part>& parts,
                         std::vector<float>& output, std::size_t output_stride, std::int64_t frames,
                         RnnoiseActivation activation) {
    RnnoiseDenseRun run;
    run.pack = &layer.pack;
    for (const Part& p : parts) run.inputs[run.input_count++] = {input.data() + p.offset, p.stride, p.width};
    run.output = output.data();
    run.output_stride = output_stride;
    run.frames = frames;
    run.activation = activation;
    return run;
}

// Keeps only the instruction sets this processor supports, so the tests compare whichever kernels
// can actually run.
std::vector<engine::runtime::CpuIsa> available_kernels() {
    std::vector<engine::runtime::CpuIsa> kernels;
    for (engine::runtime::CpuIsa k :
         {engine::runtime::CpuIsa::Portable, engine::runtime::CpuIsa::Avx2, engine::runtime::CpuIsa::Avx512}) {
        if (engine::runtime::cpu_isa_supported(k)) kernels.push_back(k);
    }
    return kernels;
}

// Fills the output's padding columns; any kernel write past the layer's rows changes it and fails
// the check.
constexpr float kSentinel = 1234.5f;

TEST(RnnoiseDenseTest, EveryKernelMatchesPlainLoopsOverTails) {
    struct Shape {
        const char* name;
        std::int64_t rows;
        std::vector<Part> parts;  // widths add up to the layer's cols
        std::size_t input_size;
    };
    // Three overlapping windows of a [frames + 2, 13] matrix, like the
    // convolutions; rows of 1, 17 (one narrow panel), 33 and 48 (a wide and a
    // narrow panel) and 64; strided rows wider than the part.
    const std::vector<Shape> shapes = {
        {"one row, one part", 1, {{0, 9, 9}}, 70 * 9},
        {"17 rows, conv windows", 17, {{0, 13, 13}, {13, 13, 13}, {26, 13, 13}}, 72 * 13},
        {"33 rows, strided parts", 33, {{0, 11, 5}, {5, 11, 6}, {3, 20, 7}}, 70 * 20},
        {"48 rows, four parts", 48, {{0, 3, 3}, {1000, 5, 4}, {2000, 2, 2}, {3000, 1, 1}}, 3100},
        {"64 rows, two parts", 64, {{0, 40, 40}, {2800, 1, 1}}, 2900},
    };
    const std::int64_t frame_counts[] = {1, 2, 3, 5, 6, 7, 13, 14, 15, 25, 64};
    const RnnoiseActivation activations[] = {RnnoiseActivation::None, RnnoiseActivation::Tanh,
                                             RnnoiseActivation::Sigmoid};
    // Incremented after every layer and every input, so each shape and precision gets fresh
    // values.
    std::uint32_t seed = 10;
    for (const Shape& shape : shapes) {
        for (const bool half : {false, true}) {
            std::int64_t cols = 0;
            for (const Part& p : shape.parts) cols += p.width;
            // cols is the sum of the part widths; for example the conv windows give 13 + 13 + 13 =
            // 39.
            const Layer layer(shape.rows, cols, seed++, half);
            // Half-exact weights must give half panels; random single-precision weights must not.
            ASSERT_EQ(layer.pack.half(), half);
            // input_size covers the furthest read at 64 frames. For the conv windows that is 26 +
            // 63 * 13 + 12 = 857, below 72 * 13 = 936. For the four parts it is 3000 + 63 = 3063,
            // below 3100.
            const std::vector<float> input = uniform(shape.input_size, 1.5f, seed++);
            for (const std::int64_t frames : frame_counts) {
                for (const RnnoiseActivation activation : activations) {
                    const std::vector<float> expected = reference(layer, input, shape.parts, frames, activation);
                    for (const engine::runtime::CpuIsa kernel : available_kernels()) {
                        // The work is split into nth parts and run one part at a time. The output
                        // matches only if the parts together write every row of every frame.
                        for (const int nth : {1, 3}) {
                            SCOPED_TRACE(std::string(shape.name) + (half ? ", half" : ", single") + ", frames " +
                                         std::to_string(frames) + ", activation " + std::to_string(int(activation)) +
                                         ", kernel " + std::to_string(int(kernel)) + ", parts " + std::to_string(nth));
                            // Output rows padded by 3, which must stay untouched.
                            const std::size_t stride = static_cast<std::size_t>(shape.rows) + 3;
                            // Every entry starts at kSentinel, so any entry left unwritten inside
                            // the rows fails the tolerance check.
                            std::vector<float> out(stride * static_cast<std::size_t>(frames), kSentinel);
                            const RnnoiseDenseRun run =
                                make_run(layer, input, shape.parts, out, stride, frames, activation);
                            for (int ith = 0; ith < nth; ++ith) rnnoise_dense_run_with(kernel, run, ith, nth);
                            for (std::int64_t t = 0; t < frames; ++t) {
                                for (std::int64_t r = 0; r < shape.rows; ++r) {
                                    // The 2e-5 tolerance covers the kernels' float accumulation
                                    // against the double reference.
                                    ASSERT_NEAR(out[t * stride + r], expected[t * shape.rows + r], 2e-5f)
                                        << "frame " << t << " row " << r;
                                }
                                // The three padding entries after each frame's rows must still
                                // hold the sentinel.
                                for (std::size_t r = shape.rows; r < stride; ++r)
                                    ASSERT_EQ(out[t * stride + r], kSentinel);
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(RnnoiseDenseTest, HalfPrecisionPanelsOnlyForExactValuesAndWithTheSameResults) {
    // 40 rows of 70 columns with random single-precision weights.
    const Layer single(40, 70, 5);
    EXPECT_FALSE(single.pack.half());
    // Single panels: 40 rows take 48 rows of storage, giving 48 * 70 weight floats plus 48 bias
    // floats.
    EXPECT_EQ(single.pack.bytes(), (48u * 70u + 48u) * sizeof(float));
    const Layer half(40, 70, 5, true);
    ASSERT_TRUE(half.pack.half());
    // A half pack keeps no single-precision panel, so panel(0) is null.
    EXPECT_EQ(half.pack.panel(0), nullptr);
    // Weights take two bytes each; the 48 bias values stay in single precision.
    EXPECT_EQ(half.pack.bytes(), 48u * 70u * 2u + 48u * sizeof(float));
    // With allow_half false the pack keeps single precision even though every weight is
    // half-exact.
    const Layer refused(40, 70, 5, true, false);
    EXPECT_FALSE(refused.pack.half());
    std::vector<float> one_off = half.weight;
    // One value not exactly representable in half precision, anywhere in the matrix, is enough to
    // refuse half panels.
    one_off[123] = 1.0f / 3.0f;
    EXPECT_FALSE(RnnoiseDensePack(one_off.data(), half.bias.data(), 40, 70).half());

    // The same values either way, summed in the same order: equal bit for bit.
    const std::vector<float> input = uniform(30 * 70, 1.0f, 6);
    // Two parts split each 70-wide input row at column 30. At 30 frames the last read is 29 * 70 +
    // 69 = 2099, inside the 2100 values.
    const std::vector<Part> parts = {{0, 70, 30}, {30, 70, 40}};
    for (const engine::runtime::CpuIsa kernel : available_kernels()) {
        for (const std::int64_t frames : {1, 4, 30}) {
            std::vector<float> a(40 * static_cast<std::size_t>(frames)), b(a.size());
            // The two-argument overload computes the whole run in one call.
            rnnoise_dense_run_with(kernel, make_run(half, input, parts, a, 40, frames, RnnoiseActivation::Tanh));
            rnnoise_dense_run_with(kernel, make_run(refused, input, parts, b, 40, frames, RnnoiseActivation::Tanh));
            // memcmp demands bit-for-bit equality, not just closeness.
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
                << "kernel " << int(kernel) << ", frames " << frames;
        }
    }
}

TEST(RnnoiseDenseTest, VectorKernelsAgreeExactlyWhateverTheBlockOfFrames) {
    // Blocks of two or more frames sum in the same order in every vector
    // kernel, so a frame's values do not depend on the chunk it is part of.
    const Layer layer(96, 384, 3);
    // 64 frames, each a full 384-value row.
    const std::vector<float> input = uniform(64 * 384, 1.0f, 4);
    const std::vector<Part> parts = {{0, 384, 384}};
    std::vector<engine::runtime::CpuIsa> vector_kernels;
    for (engine::runtime::CpuIsa k : available_kernels()) {
        if (k != engine::runtime::CpuIsa::Portable) vector_kernels.push_back(k);
    }
    if (vector_kernels.empty()) GTEST_SKIP() << "no vector kernel on this processor";
    // The reference is 64 frames in one call on the first vector kernel; each shorter run must
    // reproduce its leading frames.
    std::vector<float> whole(96 * 64);
    rnnoise_dense_run_with(vector_kernels.front(),
                           make_run(layer, input, parts, whole, 96, 64, RnnoiseActivation::None));
    for (const engine::runtime::CpuIsa kernel : vector_kernels) {
        for (const std::int64_t frames : {2, 3, 13, 64}) {
            std::vector<float> part(96 * static_cast<std::size_t>(frames));
            rnnoise_dense_run_with(kernel, make_run(layer, input, parts, part, 96, frames, RnnoiseActivation::None));
            // Compares the shorter run with the same number of leading frames of the 64-frame
            // result.
            EXPECT_EQ(std::memcmp(part.data(), whole.data(), part.size() * sizeof(float)), 0)
                << "kernel " << int(kernel) << ", frames " << frames;
        }
    }
}

TEST(RnnoiseDenseTest, GraphNodeReadsStridedViewsOnTwoThreads) {
    // 17 columns: two windows of 6 plus the first 5 columns of the wide matrix.
    const Layer layer(40, 2 * 6 + 5, 21);
    const std::int64_t frames = 9;
    // A [frames + 1, 6] matrix read as two windows, and a [frames, 8] matrix
    // of which the first 5 columns are read.
    const std::vector<float> windows = uniform(static_cast<std::size_t>((frames + 1) * 6), 1.0f, 22);
    const std::vector<float> wide = uniform(static_cast<std::size_t>(frames * 8), 1.0f, 23);

    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 2);
    // no_alloc is true, so tensors get no memory here; the backend buffer allocated further down
    // provides it.
    const ggml_init_params params{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, frames + 1);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, frames);
    ggml_tensor* tap0 = ggml_view_2d(ctx, a, 6, frames, a->nb[1], 0);
    // Offset by one row, so frame t reads row t + 1: this window overlaps the first one.
    ggml_tensor* tap1 = ggml_view_2d(ctx, a, 6, frames, a->nb[1], a->nb[1]);
    // Keeps the 8-float row stride of b, so each frame skips its last 3 columns.
    ggml_tensor* head = ggml_view_2d(ctx, b, 5, frames, b->nb[1], 0);
    ggml_tensor* out = rnnoise_dense(ctx, layer.pack, {tap0, tap1, head}, RnnoiseActivation::Sigmoid);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    // Allocated after the graph is built, so the whole context, including the output tensor, gets
    // backing memory.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_backend_tensor_set(a, windows.data(), 0, windows.size() * sizeof(float));
    ggml_backend_tensor_set(b, wide.data(), 0, wide.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
    ASSERT_EQ(out->ne[0], 40);
    ASSERT_EQ(out->ne[1], frames);
    std::vector<float> got(static_cast<std::size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, got.data(), 0, got.size() * sizeof(float));

    std::vector<float> input = windows;
    input.insert(input.end(), wide.begin(), wide.end());
    // The wide matrix starts after windows.size() = (9 + 1) * 6 = 60 values in the concatenated
    // input.
    const std::vector<Part> parts = {{0, 6, 6}, {6, 6, 6}, {windows.size(), 8, 5}};
    const std::vector<float> expected = reference(layer, input, parts, frames, RnnoiseActivation::Sigmoid);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 2e-6f) << i;
    // Freed in reverse order of creation: buffer, context, then backend.
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(backend);
}

TEST(RnnoiseDenseTest, ShapesAreCheckedBeforeTheGraphSeesThem) {
    const Layer layer(8, 10, 31);
    // No graph is built here, so only tensor overhead is reserved.
    const ggml_init_params params{ggml_tensor_overhead() * 16, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* x4 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_tensor* x6 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 3);
    ggml_tensor* x6_two_frames = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 2);
    ggml_tensor* half = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 6, 3);
    ggml_tensor* one = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, 3);
    ggml_tensor* transposed = ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 6));
    ggml_tensor* cube = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 6, 3, 2);
    const RnnoiseDensePack empty;
    struct Case {
        const char* name;
        const RnnoiseDensePack* pack;
        std::vector<ggml_tensor*> parts;
    };
    // The layer has 10 columns, and only x4 with x6 (4 + 6) is valid. Each case breaks one rule:
    // widths of 6 or 12, frame counts of 3 and 2, an F16 part, transposed columns, a third
    // dimension, five parts (even though their widths add up to 10), a null part, no parts, and a
    // default-built pack.
    const Case cases[] = {
        {"widths short of the columns", &layer.pack, {x6}},
        {"widths past the columns", &layer.pack, {x6, x6}},
        {"frame counts differ", &layer.pack, {x4, x6_two_frames}},
        {"half precision", &layer.pack, {x4, half}},
        {"strided columns", &layer.pack, {x4, transposed}},
        {"three dimensions", &layer.pack, {x4, cube}},
        {"five parts", &layer.pack, {one, one, one, one, x6}},
        {"null part", &layer.pack, {x4, nullptr}},
        {"no parts", &layer.pack, {}},
        {"no weights", &empty, {x4, x6}},
    };
    for (const Case& c : cases) {
        // error_of returns the message of the error thrown inside the lambda; every bad case must
        // give the same dense input message.
        EXPECT_EQ(error_of([&] { rnnoise_dense(ctx, *c.pack, c.parts, RnnoiseActivation::None); }),
                  "RNNoise tensor size mismatch: dense input")
            << c.name;
    }
    // The valid pair of parts raises nothing.
    EXPECT_EQ(error_of([&] { rnnoise_dense(ctx, layer.pack, {x4, x6}, RnnoiseActivation::None); }), "<no error>");
    // The weight checks run in the pack's constructor: zero rows and null weights are both
    // rejected there.
    EXPECT_EQ(error_of([&] { RnnoiseDensePack(layer.weight.data(), layer.bias.data(), 0, 10); }),
              "RNNoise tensor size mismatch: dense weight");
    EXPECT_EQ(error_of([&] { RnnoiseDensePack(nullptr, layer.bias.data(), 8, 10); }),
              "RNNoise tensor size mismatch: dense weight");
    ggml_free(ctx);
}

}  // namespace
