/*
 * Checks deepfilternet2_causal_conv against a direct loop for each convolution shape in the case
 * table. Each shape runs twice: once on a channels-first [1, C, T, F] input and once on the same
 * values stored as [1, T, F, C] and exposed through deepfilternet2_map_view. Both runs must yield
 * the same [1, out, T, F_out] result as the loop. The case labels name the path each shape is
 * meant to exercise.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enhance/deepfilternet2/deepfilternet2_channels_last.h"
#include "support/nn_graph_harness.h"
#include "support/nn_test_util.h"

namespace {

using namespace engine::enhance;
using engine::nn::TensorShape;
using korvel_test::NnGraphHarness;
using korvel_test::random_values;

// One convolution shape; the label only tags failure messages. The remaining fields are input
// channels, output channels, groups, time taps, bin taps, bin stride, frames and bins.
struct CausalConvCase {
    const char* lowering;
    std::int64_t channels, out, groups, kt, kf, stride, frames, freq;
};

// x [C, T, F], w [out, C / groups, kt, kf]: kt - 1 zero frames before the
// first, kf / 2 zero bins on both sides; [out, T, F_out].
std::vector<float> causal_conv_reference(const CausalConvCase& c, const std::vector<float>& x,
                                         const std::vector<float>& w) {
    // Output bins: 8 bins, 3 taps and stride 2 give pad 1 and (8 + 2 - 3) / 2 + 1 = 4.
    const std::int64_t pad = c.kf / 2, freq_out = (c.freq + 2 * pad - c.kf) / c.stride + 1;
    // Each group reads group_in input channels and writes group_out output channels.
    const std::int64_t group_in = c.channels / c.groups, group_out = c.out / c.groups;
    std::vector<float> y;
    for (std::int64_t o = 0; o < c.out; ++o)
        for (std::int64_t t = 0; t < c.frames; ++t)
            for (std::int64_t f = 0; f < freq_out; ++f) {
                double acc = 0.0;
                for (std::int64_t i = 0; i < group_in; ++i)
                    for (std::int64_t kh = 0; kh < c.kt; ++kh)
                        for (std::int64_t kw = 0; kw < c.kf; ++kw) {
                            // tt looks back kt - 1 frames so frame t uses only frames up to t; ff
                            // centres the taps on bin f * stride.
                            const std::int64_t tt = t + kh - (c.kt - 1), ff = f * c.stride + kw - pad;
                            // Taps before the first frame or outside the bin range read as zero,
                            // which gives causal padding in time and symmetric padding in bins.
                            if (tt < 0 || ff < 0 || ff >= c.freq) continue;
                            // Output o belongs to group o / group_out; with 2 channels, 6 outputs
                            // and 2 groups, o = 4 is in group 1 and reads channel 1.
                            const std::int64_t ci = (o / group_out) * group_in + i;
                            acc += double(x[(ci * c.frames + tt) * c.freq + ff]) *
                                   w[((o * group_in + i) * c.kt + kh) * c.kf + kw];
                        }
                y.push_back(static_cast<float>(acc));
            }
    return y;
}

// Every lowering against plain loops, fed both a channels-first map and a
// channels-last view; fewer frames than taps and both edge bins included.
TEST(DeepFilterNet2ChannelsLast, CausalConvolutionsMatchPlainLoops) {
    // Fields in declaration order; the five-tap case over three frames has fewer frames than taps.
    const CausalConvCase cases[] = {
        {"depthwise, time taps, stride 2", 4, 4, 4, 2, 3, 2, 3, 8},
        {"depthwise 1x1", 3, 3, 3, 1, 1, 1, 2, 5},
        {"gathered, one channel", 1, 5, 1, 3, 3, 1, 2, 5},
        {"gathered, two groups, stride 2", 2, 6, 2, 3, 3, 2, 4, 7},
        {"tap products, frame and bin taps", 20, 3, 1, 2, 3, 1, 3, 5},
        {"tap products, two groups, frame taps", 40, 10, 2, 5, 1, 1, 3, 4},
        {"pointwise", 12, 7, 1, 1, 1, 1, 2, 3},
    };
    // The seed advances for every tensor, so no two runs share data.
    std::uint32_t seed = 1;
    for (const CausalConvCase& c : cases) {
        for (bool channels_last : {false, true}) {
            const std::string label = std::string(c.lowering) + (channels_last ? ", channels-last input" : "");
            const auto xv = random_values(c.channels * c.frames * c.freq, seed++);
            const auto wv = random_values(c.out * (c.channels / c.groups) * c.kt * c.kf, seed++);
            NnGraphHarness h;
            engine::nn::LogicalTensor x;
            if (channels_last) {
                // Reorders [C, T, F] values into [T, F, C] order; the view must present them again
                // as [1, C, T, F] without the test copying them back.
                std::vector<float> moved(xv.size());
                for (std::int64_t ch = 0; ch < c.channels; ++ch)
                    for (std::int64_t t = 0; t < c.frames; ++t)
                        for (std::int64_t f = 0; f < c.freq; ++f)
                            moved[(t * c.freq + f) * c.channels + ch] = xv[(ch * c.frames + t) * c.freq + f];
                x = deepfilternet2_map_view(h.ctx().ggml, h.input({1, c.frames, c.freq, c.channels}, moved).tensor);
            } else {
                x = h.input({1, c.channels, c.frames, c.freq}, xv);
            }
            const auto w = h.input({c.out, c.channels / c.groups, c.kt, c.kf}, wv);
            // Bin padding kf / 2 matches the reference; every case here must produce a value.
            const auto y = deepfilternet2_causal_conv(h.ctx(), x, w, c.groups, c.stride, c.kf / 2);
            ASSERT_TRUE(y.has_value()) << label;
            const std::vector<float> expected = causal_conv_reference(c, xv, wv);
            // Output bins are taken from the reference size rather than recomputed.
            const std::int64_t freq_out = static_cast<std::int64_t>(expected.size()) / (c.out * c.frames);
            ASSERT_EQ(y->shape, (TensorShape{1, c.out, c.frames, freq_out})) << label;
            korvel_test::expect_near_all(h.run(*y), expected, 1e-5f, label);
        }
    }
}

}  // namespace
