/*
 * Tests first_non_finite_sample and all_samples_finite. first_non_finite_sample returns the index
 * of the first NaN or infinity, or the count when there is none. Bad values are placed on both
 * sides of each 1024-sample block boundary to check the scan across blocks.
 */
#include "audio/finite_samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace engine::audio {
namespace {

// Builds a float from a raw bit pattern by copying bytes rather than casting pointers.
float from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

TEST(FiniteSamples, FindsTheFirstBadValueInEveryBlockPosition) {
    const std::size_t count = 2500;  // two whole blocks of 1024 and a partial one
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::size_t index;
        float value;
    };
    for (const Case& c : {Case{0, std::nanf("")}, Case{1023, inf}, Case{1024, -inf}, Case{2047, from_bits(0xFFC00001u)},
                          Case{2048, std::nanf("")}, Case{2499, inf}}) {
        std::vector<float> samples(count, 0.5f);
        samples[c.index] = c.value;
        // Unless the bad value is already last, a second infinity at the end checks that the
        // earlier index is the one reported.
        if (c.index + 1 < count) samples[count - 1] = inf;  // a later bad value is not the one reported
        EXPECT_EQ(first_non_finite_sample(samples.data(), samples.size()), c.index) << c.index;
        EXPECT_FALSE(all_samples_finite(samples));
    }
    // Extremes of the finite range pass.
    const std::vector<float> finite = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                       std::numeric_limits<float>::denorm_min(), -0.0f};
    // The result equals the size when nothing is found.
    EXPECT_EQ(first_non_finite_sample(finite.data(), finite.size()), finite.size());
    // A null pointer with a zero count returns 0.
    EXPECT_EQ(first_non_finite_sample(nullptr, 0), 0u);
}

}  // namespace
}  // namespace engine::audio
