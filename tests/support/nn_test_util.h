// Small helpers shared by the module-library tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_text.h"

namespace korvel_test {

using engine::test::error_of;

struct ErrorCase {
    const char* label;
    std::function<void()> build;
    std::string message;
};

inline void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.build), c.message) << c.label;
    }
}

inline void expect_near_all(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                            const std::string& label = "") {
    ASSERT_EQ(actual.size(), expected.size()) << label;
    for (size_t i = 0; i < actual.size(); ++i) {
        const float scale = std::max(1.0f, std::fabs(expected[i]));
        ASSERT_NEAR(actual[i], expected[i], tolerance * scale) << label << " at " << i;
    }
}

// The largest absolute difference of two equally long vectors.
inline float max_abs_difference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0.0f;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

// Row-major index of a logical position in a shape of up to four dims.
inline size_t flat_index(const std::vector<int64_t>& dims, const std::vector<int64_t>& pos) {
    size_t index = 0;
    for (size_t i = 0; i < dims.size(); ++i) index = index * dims[i] + pos[i];
    return index;
}

}  // namespace korvel_test
