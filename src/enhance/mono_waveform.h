// Mono audio as the enhancement models return it.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::enhance {

struct MonoWaveform {
    std::int32_t sample_rate = 0;
    std::vector<float> samples;
};

}  // namespace engine::enhance
