/*
 * Builds each normalisation module into a small graph, runs the graph, and compares the results
 * with plain host-side loops. A second test checks the exact message that each config constructor
 * or build raises for bad arguments. All modules in the first test share one graph and run
 * together, and their outputs come back in the order they were passed to run. The references reuse
 * normalize_groups, which treats a flat row-major buffer as consecutive groups, so the chosen
 * group length picks which axis is normalised.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nn/layout_modules.h"
#include "nn/norm_modules.h"
#include "support/nn_graph_harness.h"
#include "support/nn_test_util.h"

namespace {

using namespace engine::nn;
using korvel_test::expect_near_all;
using korvel_test::NnGraphHarness;
using korvel_test::random_values;

// Normalises consecutive groups of `n` values: (x - mean) / sqrt(var + eps), or x / sqrt(mean(x^2) + eps).
std::vector<float> normalize_groups(const std::vector<float>& x, size_t n, float eps, bool center) {
    std::vector<float> y(x.size());
    // Integer division drops any remainder. With 13 values and n = 5, only the first 10 are
    // normalised, and the last 3 stay 0 from the vector's initial fill.
    for (size_t g = 0; g < x.size() / n; ++g) {
        // Sums are accumulated in double, so the reference's own rounding stays far below the
        // float tolerances used later.
        double mean = 0, var = 0;
        for (size_t i = 0; i < n; ++i) mean += x[g * n + i];
        // With center false the mean is forced to zero. Then var becomes the mean of squares,
        // which gives the RMS form of the formula.
        mean = center ? mean / n : 0.0;
        for (size_t i = 0; i < n; ++i) var += (x[g * n + i] - mean) * (x[g * n + i] - mean);
        var /= n;
        for (size_t i = 0; i < n; ++i) y[g * n + i] = static_cast<float>((x[g * n + i] - mean) / std::sqrt(var + eps));
    }
    return y;
}

TEST(NormModules, MatchReferenceAtBatchOneAndTwo) {
    // The whole check runs at batch 1 and batch 2. Each pass uses a fresh harness, and the input
    // seed is shifted by batch so the two passes see different data.
    for (int64_t batch : {1, 2}) {
        NnGraphHarness h;
        auto& ctx = h.ctx();
        // x is [batch, C, T] with C = 6 channels. H equals T, so a last-axis norm of width H works
        // on each length-5 time row of one channel.
        const int64_t C = 6, T = 5, H = 5;
        const auto xv = random_values(batch * C * T, 60 + batch, -2.0f, 2.0f);
        const LogicalTensor x = h.input({batch, C, T}, xv);
        const auto wv = random_values(H, 70), bv = random_values(H, 71);
        const auto cw = random_values(C, 72), cb = random_values(C, 73);
        const LogicalTensor w = h.input({H}, wv), b = h.input({H}, bv), cwt = h.input({C}, cw), cbt = h.input({C}, cb);
        const auto x4v = random_values(batch * C * 2 * 3, 74);
        const LogicalTensor x4 = h.input({batch, C, 2, 3}, x4v);
        // full_gamma holds one value per element of x, for the AdaIN case whose scale has the same
        // shape as the input.
        const auto full_gamma = random_values(batch * C * T, 75);

        const float eps = 1e-5f;
        const LogicalTensor layer = LayerNormModule(NormConfig(H, eps)).build(ctx, x, {w, b});
        // Passing nullopt for the bias matches the config's fourth argument set to false. The RMS
        // expectation below is rn * w, with no shift.
        const LogicalTensor rms = RMSNormModule(NormConfig(H, eps, true, false)).build(ctx, x, {w, std::nullopt});
        // With both flags false, the output is expected to equal ln itself, with no scale or shift
        // applied.
        const LogicalTensor plain = LayerNormModule::build(NormConfig(H, eps, false, false), ctx, x, {w, b});
        // Gemma RMS is expected to scale by 1 + w instead of w, as e_gemma shows.
        const LogicalTensor gemma = GemmaRMSNormModule(GemmaRMSNormConfig(H, eps)).build(ctx, x, {w, std::nullopt});
        // Six channels are split into 3 groups on the rank-3 x. group4 below splits the same
        // channels into 2 groups on the rank-4 x4.
        const LogicalTensor group3 = GroupNormModule(GroupNormConfig(C, 3, eps)).build(ctx, x, {cwt, cbt});
        const LogicalTensor group4 = GroupNormModule::build(GroupNormConfig(C, 2, eps), ctx, x4, {cwt, cbt});
        // The first config argument is the reduction axis: axis 1 is the channel axis of [batch,
        // C, T]. The epsilon here is 1e-8.
        const LogicalTensor pixel = PixelNormModule(PixelNormConfig(1, 1e-8f)).build(ctx, x);
        // BiasNorm gets the bias tensor and a scalar 0.3. The reference multiplies by exp(0.3), so
        // the scalar acts as a log-scale.
        const LogicalTensor biasnorm = BiasNormModule(BiasNormConfig(H)).build(ctx, x, {b, 0.3f});
        const LogicalTensor adain =
            AdaptiveInstanceNorm1dModule(AdaptiveInstanceNorm1dConfig(H, eps)).build(ctx, x, {w, b});
        // Gamma and beta both have the shape of x, and beta is x itself, so the expectation is ln
        // * gamma + x element by element.
        const LogicalTensor adain_full =
            AdaptiveInstanceNorm1dModule::build(AdaptiveInstanceNorm1dConfig(H, eps), ctx, x,
                                                {h.input({batch, C, T}, full_gamma), h.input({batch, C, T}, xv)});
        // In eval mode, batch norm is checked as a pure per-channel multiply-add, x * cw[c] +
        // cb[c], with no statistics computed from x.
        const LogicalTensor bn1 = BatchNorm1dEvalModule(BatchNorm1dEvalConfig(C)).build(ctx, x, {cwt, cbt});
        const LogicalTensor bn2 = BatchNorm2dEvalModule(BatchNorm2dEvalConfig(C)).build(ctx, x4, {cwt, cbt});
        // A transposed view is copied before a last-axis norm even when views are allowed.
        const LogicalTensor view_norm =
            LayerNormModule::build(NormConfig(C, eps, false, false, true), ctx, transpose(ctx, x, {0, 2, 1}), {});
        // Outputs are read back by position 0 to 12 in this list, so the checks below must keep
        // the same order.
        const auto out =
            h.run({layer, rms, plain, gemma, group3, group4, pixel, biasnorm, adain, adain_full, bn1, bn2, view_norm});

        // ln and rn normalise each H-length row, which is exactly what a last-axis norm of width H
        // does on a contiguous [batch, C, T] buffer.
        const auto ln = normalize_groups(xv, H, eps, true);
        const auto rn = normalize_groups(xv, H, eps, false);
        std::vector<float> e_layer, e_rms, e_gemma, e_adain, e_adain_full, e_bias, e_pixel, e_bn1, e_g3, e_g4, e_bn2;
        for (size_t i = 0; i < xv.size(); ++i) {
            // k is the position along the last axis, so the H-length weights broadcast along it.
            const size_t k = i % H;
            e_layer.push_back(ln[i] * wv[k] + bv[k]);
            e_rms.push_back(rn[i] * wv[k]);
            e_gemma.push_back(rn[i] * (1 + wv[k]));
            e_adain.push_back(ln[i] * wv[k] + bv[k]);
            e_adain_full.push_back(ln[i] * full_gamma[i] + xv[i]);
            // (i / T) % C recovers the channel of element i in [batch, C, T]. For i = 37 with T =
            // 5 and C = 6, 37 / 5 = 7 and 7 % 6 = 1, so it is channel 1 of batch 1.
            e_bn1.push_back(xv[i] * cw[(i / T) % C] + cb[(i / T) % C]);
        }
        // BiasNorm reference: for each row, the bias is subtracted only inside the RMS, then the
        // raw x is scaled by exp(0.3) / rms. No eps is added.
        for (size_t r = 0; r < xv.size() / H; ++r) {
            double ss = 0;
            for (int k = 0; k < H; ++k) ss += std::pow(xv[r * H + k] - bv[k], 2);
            const double scale = std::exp(0.3) / std::sqrt(ss / H);
            for (int k = 0; k < H; ++k) e_bias.push_back(static_cast<float>(xv[r * H + k] * scale));
        }
        // Pixel-norm reference: the RMS is taken across channels at each (batch, t) position, with
        // 1e-8 inside the square root, and each channel value is divided by it.
        for (int64_t bi = 0; bi < batch; ++bi)
            for (int64_t c = 0; c < C; ++c)
                for (int64_t t = 0; t < T; ++t) {
                    double ss = 0;
                    for (int64_t cc = 0; cc < C; ++cc) ss += std::pow(xv[(bi * C + cc) * T + t], 2);
                    e_pixel.push_back(static_cast<float>(xv[(bi * C + c) * T + t] / std::sqrt(ss / C + 1e-8)));
                }
        // Two channels of length T sit next to each other in [batch, C, T], so a group of 2 * T
        // contiguous values is exactly one channel group.
        const auto g3 = normalize_groups(xv, 2 * T, eps, true);  // 3 groups of 2 channels
        for (size_t i = 0; i < xv.size(); ++i) e_g3.push_back(g3[i] * cw[(i / T) % C] + cb[(i / T) % C]);
        // Each group holds 3 channels × 2 × 3 = 18 contiguous values of x4.
        const auto g4 = normalize_groups(x4v, 3 * 6, eps, true);  // 2 groups of 3 channels x 2 x 3
        for (size_t i = 0; i < x4v.size(); ++i) {
            // Each channel of x4 holds 2 × 3 = 6 values, so (i / 6) % C gives the channel. For i =
            // 40: 40 / 6 = 6, and 6 % 6 = 0, which is channel 0 of batch 1.
            const size_t c = (i / 6) % C;
            e_g4.push_back(g4[i] * cw[c] + cb[c]);
            e_bn2.push_back(x4v[i] * cw[c] + cb[c]);
        }
        std::vector<float> xt;  // [batch, T, C]
        // Element (bi, t, c) of the transposed layout is read from x at (bi * C + c) * T + t,
        // giving the [batch, T, C] order that the view-input norm sees.
        for (int64_t bi = 0; bi < batch; ++bi)
            for (int64_t t = 0; t < T; ++t)
                for (int64_t c = 0; c < C; ++c) xt.push_back(xv[(bi * C + c) * T + t]);
        const std::string tag = " batch " + std::to_string(batch);
        expect_near_all(out[0], e_layer, 1e-4f, "layer" + tag);
        expect_near_all(out[1], e_rms, 1e-4f, "rms" + tag);
        expect_near_all(out[2], ln, 1e-4f, "layer without affine" + tag);
        expect_near_all(out[3], e_gemma, 1e-4f, "gemma" + tag);
        expect_near_all(out[4], e_g3, 1e-4f, "group rank 3" + tag);
        expect_near_all(out[5], e_g4, 1e-4f, "group rank 4" + tag);
        expect_near_all(out[6], e_pixel, 1e-4f, "pixel" + tag);
        expect_near_all(out[7], e_bias, 1e-4f, "biasnorm" + tag);
        expect_near_all(out[8], e_adain, 1e-4f, "adain" + tag);
        expect_near_all(out[9], e_adain_full, 1e-4f, "adain full" + tag);
        // Batch norm uses the tighter 1e-6 tolerance because each output is a single multiply-add
        // with no reduction.
        expect_near_all(out[10], e_bn1, 1e-6f, "batchnorm1d" + tag);
        expect_near_all(out[11], e_bn2, 1e-6f, "batchnorm2d" + tag);
        expect_near_all(out[12], normalize_groups(xt, C, eps, true), 1e-4f, "view input" + tag);
    }
}

// Each entry pairs a label, an action, and the exact message the action must raise. Config cases
// only construct a config, so those refusals happen before any build.
TEST(NormModules, Errors) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const LogicalTensor x = h.input({2, 6, 5}, random_values(60, 1));
    const LogicalTensor x4 = h.input({1, 6, 2, 2}, random_values(24, 1));
    const LogicalTensor v5 = h.input({5}, random_values(5, 1));
    const LogicalTensor v6 = h.input({6}, random_values(6, 1));
    const LogicalTensor full = h.input({2, 6, 5}, random_values(60, 1));
    // Build cases use x as [2, 6, 5], x4 as [1, 6, 2, 2], and weight vectors of length 5 and 6. A
    // NaN eps must give the same refusal as zero.
    korvel_test::expect_errors({
        {"norm hidden", [] { NormConfig c(0, 1e-5f); }, "NormConfig.hidden_size must be positive"},
        {"norm eps", [] { NormConfig c(4, 0.0f); }, "NormConfig.eps must be positive"},
        {"norm nan eps", [] { NormConfig c(4, std::nanf("")); }, "NormConfig.eps must be positive"},
        {"gemma bias", [] { GemmaRMSNormConfig c(4, 1e-5f, true, true); },
         "GemmaRMSNormConfig requires use_weight=true and use_bias=false"},
        {"group divisible", [] { GroupNormConfig c(6, 4, 1e-5f); },
         "GroupNormConfig.channels must be divisible by groups"},
        {"group channels", [] { GroupNormConfig c(0, 4, 1e-5f); }, "GroupNormConfig.channels must be positive"},
        {"group groups", [] { GroupNormConfig c(6, 0, 1e-5f); }, "GroupNormConfig.groups must be positive"},
        {"group eps", [] { GroupNormConfig c(6, 3, -1.0f); }, "GroupNormConfig.eps must be positive"},
        {"pixel eps", [] { PixelNormConfig c(1, 0.0f); }, "PixelNormConfig.eps must be positive"},
        {"biasnorm config", [] { BiasNormConfig c(0); }, "BiasNormConfig.hidden_size must be positive"},
        {"adain hidden", [] { AdaptiveInstanceNorm1dConfig c(0, 1e-5f); },
         "AdaptiveInstanceNorm1dConfig.hidden_size must be positive"},
        {"adain eps", [] { AdaptiveInstanceNorm1dConfig c(4, 0.0f); },
         "AdaptiveInstanceNorm1dConfig.eps must be positive"},
        {"bn1 config", [] { BatchNorm1dEvalConfig c(0); }, "BatchNorm1dEvalConfig.channels must be positive"},
        {"bn2 config", [] { BatchNorm2dEvalConfig c(0); }, "BatchNorm2dEvalConfig.channels must be positive"},
        {"layer weight missing", [&] { LayerNormModule::build(NormConfig(5, 1e-5f), ctx, x, {}); },
         "weight is required when NormConfig.use_weight is true"},
        {"layer bias missing",
         [&] {
             // The default config wants a bias, so leaving it empty is refused even though the
             // weight is present.
             LayerNormModule::build(NormConfig(5, 1e-5f), ctx, x, {v5, std::nullopt});
         },
         "bias is required when NormConfig.use_bias is true"},
        {"layer last dim",
         [&] {
             // Here the weights also have length 5 instead of 4, yet the reported error is the
             // input's last dimension. So the input check runs before any weight-shape check.
             LayerNormModule::build(NormConfig(4, 1e-5f), ctx, x, {v5, v5});
         },
         "input last dimension mismatch: expected 4, got 5"},
        {"layer weight shape",
         [&] {
             // A length-6 weight is passed for hidden size 5. The message spells out both the
             // expected and the actual shapes.
             RMSNormModule::build(NormConfig(5, 1e-5f, true, false), ctx, x, {v6, std::nullopt});
         },
         "weight shape mismatch: expected [5], got [6]"},
        {"gemma weight", [&] { GemmaRMSNormModule::build(GemmaRMSNormConfig(5, 1e-5f), ctx, x, {}); },
         "GemmaRMSNorm weight is required"},
        {"group channels input",
         [&] {
             // The config expects 4 channels, but x has 6 on axis 1.
             GroupNormModule::build(GroupNormConfig(4, 2, 1e-5f), ctx, x, {v6, v6});
         },
         "GroupNorm input channel count mismatch"},
        {"group weight missing", [&] { GroupNormModule::build(GroupNormConfig(6, 2, 1e-5f), ctx, x, {}); },
         "GroupNorm weight is required"},
        {"group bias missing",
         [&] {
             // A weight without a bias is refused for GroupNorm, which takes both.
             GroupNormModule::build(GroupNormConfig(6, 2, 1e-5f), ctx, x, {v6, std::nullopt});
         },
         "GroupNorm bias is required"},
        {"pixel axis", [&] { PixelNormModule::build(PixelNormConfig(3, 1e-8f), ctx, x); }, "Reduce axis out of range"},
        {"biasnorm bias",
         [&] {
             // A default-constructed LogicalTensor counts as an invalid bias.
             BiasNormModule::build(BiasNormConfig(5), ctx, x, {LogicalTensor{}, 0.0f});
         },
         "bias is invalid"},
        {"adain hidden input",
         [&] {
             // A config hidden size of 4 is checked against the input's last dimension of 5.
             AdaptiveInstanceNorm1dModule::build(AdaptiveInstanceNorm1dConfig(4, 1e-5f), ctx, x, {v5, v5});
         },
         "AdaptiveInstanceNorm1d input hidden dimension mismatch"},
        {"adain mixed",
         [&] {
             // Here beta is a per-hidden vector, so gamma is expected to be [5] too, and the
             // full-shape gamma is refused. The two must share one form.
             AdaptiveInstanceNorm1dModule::build(AdaptiveInstanceNorm1dConfig(5, 1e-5f), ctx, x, {full, v5});
         },
         "gamma rank mismatch: expected [5], got [2, 6, 5]"},
        {"bn1 rank",
         [&] {
             // BatchNorm1dEval accepts rank 3 only, and x4 has rank 4.
             BatchNorm1dEvalModule::build(BatchNorm1dEvalConfig(6), ctx, x4, {v6, v6});
         },
         "input rank mismatch: expected between 3 and 3, got 4"},
        {"bn1 channels",
         [&] {
             // Five configured channels do not match the 6 channels on x's axis 1.
             BatchNorm1dEvalModule::build(BatchNorm1dEvalConfig(5), ctx, x, {v5, v5});
         },
         "BatchNorm1dEval input channel count mismatch"},
        {"bn2 channels",
         [&] {
             // The same channel check applies to the rank-4 module with x4's 6 channels.
             BatchNorm2dEvalModule::build(BatchNorm2dEvalConfig(5), ctx, x4, {v5, v5});
         },
         "BatchNorm2dEval input channel count mismatch"},
        {"bn bias missing",
         [&] {
             // A missing bias gives the same "bias is invalid" message as the BiasNorm case.
             BatchNorm1dEvalModule::build(BatchNorm1dEvalConfig(6), ctx, x, {v6, std::nullopt});
         },
         "bias is invalid"},
    });
}

}  // namespace
