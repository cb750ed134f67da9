// A half-open range of sample positions.
#pragma once

#include <cstdint>

namespace engine::audio {

struct SampleSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

}  // namespace engine::audio
