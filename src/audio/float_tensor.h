#pragma once

#include <cstdint>
#include <vector>

namespace engine::audio {

// Host floats with a shape (outermost dimension first), stored row-major.
struct FloatTensor {
    std::vector<float> values;
    std::vector<int64_t> shape;

    int64_t element_count() const {
        int64_t count = 1;
        for (int64_t d : shape) count *= d;
        return count;
    }
};

}  // namespace engine::audio
