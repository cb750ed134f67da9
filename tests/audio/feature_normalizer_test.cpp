/*
 * Tests FeatureNormalizer::normalize on a [batch, features, time] float layout with one valid
 * length per batch item. The last argument picks the mode. Mode 1 normalises each feature row over
 * its valid frames and zeroes the rest, mode 0 passes features through, and 7 pools all features
 * per item. Expected values are computed in double by stats.
 */
#include "audio/feature_normalizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/reference_dsp.h"

namespace engine::audio {
namespace {

// Mean and sample deviation (+1e-5) of values in double.
std::pair<double, double> stats(const std::vector<double>& v) {
    // Empty input gives mean 0. Fewer than two values give deviation 0, so the returned deviation
    // is then exactly 1e-5.
    double mean = 0.0;
    for (double x : v) mean += x;
    mean = v.empty() ? 0.0 : mean / static_cast<double>(v.size());
    double sq = 0.0;
    for (double x : v) sq += (x - mean) * (x - mean);
    const double dev = v.size() >= 2 ? std::sqrt(sq / static_cast<double>(v.size() - 1)) : 0.0;
    return {mean, dev + 1e-5};
}

TEST(FeatureNormalizer, PerFeatureUsesValidFramesAndZeroesTheRest) {
    const int64_t batch = 2, features = 3, time = 6;
    const auto x = testref::random_signal(static_cast<std::size_t>(batch * features * time), 4);
    const std::vector<int64_t> lens = {4, 9};  // the second is clamped to the whole time axis
    const auto out = FeatureNormalizer().normalize(x, lens, batch, features, time, 1);
    ASSERT_EQ(out.means.shape, (std::vector<int64_t>{batch, features}));
    for (int64_t b = 0; b < batch; ++b) {
        // Valid frames per item: min(4, 6) = 4 and min(9, 6) = 6.
        const int64_t m = std::min<int64_t>(lens[static_cast<std::size_t>(b)], time);
        for (int64_t c = 0; c < features; ++c) {
            // The row for (b, c) starts at (b * features + c) * time.
            const float* row = x.data() + (b * features + c) * time;
            const auto [mean, dev] = stats(std::vector<double>(row, row + m));
            EXPECT_NEAR(out.means.values[static_cast<std::size_t>(b * features + c)], mean, 1e-6);
            EXPECT_NEAR(out.stddevs.values[static_cast<std::size_t>(b * features + c)], dev, 1e-6);
            for (int64_t t = 0; t < time; ++t) {
                const float got = out.features.values[static_cast<std::size_t>((b * features + c) * time + t)];
                // Frames at or past the valid length must be exactly 0.
                if (t < m)
                    EXPECT_NEAR(got, (row[t] - mean) / dev, 1e-4);
                else
                    EXPECT_EQ(got, 0.0f);
            }
        }
    }
}

TEST(FeatureNormalizer, AllFeaturesNormalisesEveryFrame) {
    const int64_t features = 2, time = 5;
    const auto x = testref::random_signal(static_cast<std::size_t>(features * time), 6);
    const auto out = FeatureNormalizer().normalize(x, {3}, 1, features, time, 7);  // unknown modes mean all features
    // This mode gives one mean and one deviation per batch item.
    ASSERT_EQ(out.means.shape, (std::vector<int64_t>{1}));
    std::vector<double> valid;
    // Pools the first 3 frames of both features, 6 values in all.
    for (int64_t c = 0; c < features; ++c)
        for (int64_t t = 0; t < 3; ++t) valid.push_back(x[static_cast<std::size_t>(c * time + t)]);
    const auto [mean, dev] = stats(valid);
    EXPECT_NEAR(out.stddevs.values[0], dev, 1e-6);
    // Every frame is normalised, including frames 3 and 4 past the valid length, rather than
    // zeroed.
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(out.features.values[i], (x[i] - mean) / dev, 1e-4);
}

TEST(FeatureNormalizer, NoneShortSequencesAndErrors) {
    const std::vector<float> x = {1, 2, 3, 4};
    // Mode 0 leaves features untouched and reports means of 0.
    const auto none = FeatureNormalizer().normalize(x, {2}, 1, 2, 2, 0);
    EXPECT_EQ(none.features.values, x);
    EXPECT_EQ(none.means.values, std::vector<float>{0.0f});
    // One valid frame gives a deviation of 0 plus 1e-5.
    const auto one = FeatureNormalizer().normalize(x, {1}, 1, 2, 2, 1);
    EXPECT_FLOAT_EQ(one.stddevs.values[0], 1e-5f);
    // 1 * 3 * 2 = 6 values are expected, but only 4 are given.
    EXPECT_THAT([&] { FeatureNormalizer().normalize(x, {2}, 1, 3, 2, 1); },
                testing::ThrowsMessage<std::runtime_error>("FeatureNormalizer input size mismatch"));
    EXPECT_THAT(
        [&] {
            // Two lengths are supplied for a batch of one.
            FeatureNormalizer().normalize(x, {2, 2}, 1, 2, 2, 1);
        },
        testing::ThrowsMessage<std::runtime_error>("FeatureNormalizer seq_len size mismatch"));
}

}  // namespace
}  // namespace engine::audio
