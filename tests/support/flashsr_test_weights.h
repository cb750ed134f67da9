// Full-size synthetic FlashSR weights from a fixed seed: the 54 tensors of
// the real file with their names and stored shapes (convolution weights
// scaled by their fan-in, positive SnakeBeta parameters, a unit-gain lowpass
// filter). Header-only so that the benchmark can use it too.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/deepfilternet2_test_weights.h"

namespace korvel_test::flashsr {

using korvel_test::dfn2::NamedWeight;
using korvel_test::dfn2::WeightValues;

// Windowed-sinc lowpass of 12 taps at a quarter of the rate, summing to 1.
inline std::vector<float> lowpass_taps() {
    std::vector<float> taps(12);
    double total = 0.0;
    for (int k = 0; k < 12; ++k) {
        const double x = (k - 5.5) / 2.0;
        const double sinc = std::sin(M_PI * x) / (M_PI * x);
        const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * (k + 0.5) / 12.0);
        taps[k] = static_cast<float>(sinc * window);
        total += taps[k];
    }
    for (float& t : taps) t = static_cast<float>(t / total);
    return taps;
}

inline WeightValues make_weights(std::uint32_t seed = 2029) {
    WeightValues w;
    korvel_test::dfn2::WeightMaker m(seed);
    m.fan_in(w, "conv_pre.weight", {32, 1, 7}, 7);
    m.uniform(w, "conv_pre.bias", {32}, 0.1f);
    m.fan_in(w, "conv_post.weight", {1, 32, 7}, 32 * 7);
    const std::pair<int, std::int64_t> blocks[] = {{2, 11}, {0, 3}};
    auto snake = [&](const std::string& prefix, float salt) {
        NamedWeight alpha{{1, 32, 1}, {}}, inv_beta{{1, 32, 1}, {}};
        for (int c = 0; c < 32; ++c) {
            alpha.values.push_back(0.6f + 0.8f * std::fmod(0.37f * static_cast<float>(c) + salt, 1.0f));
            inv_beta.values.push_back(0.1f + 0.3f * std::fmod(0.61f * static_cast<float>(c) + salt, 1.0f));
        }
        w[prefix + ".alpha"] = std::move(alpha);
        w[prefix + ".inv_beta"] = std::move(inv_beta);
    };
    for (const auto& [index, kernel] : blocks) {
        const std::string prefix = "resblocks." + std::to_string(index);
        for (int which = 1; which <= 2; ++which) {
            for (int j = 0; j < 3; ++j) {
                const std::string name = prefix + ".convs" + std::to_string(which) + "." + std::to_string(j);
                m.uniform(w, name + ".weight", {32, 32, kernel}, 0.5f * std::sqrt(3.0f / (32.0f * kernel)));
                m.uniform(w, name + ".bias", {32}, 0.05f);
            }
        }
        for (int n = 0; n < 6; ++n) snake(prefix + ".activations." + std::to_string(n), 0.1f * n + 0.05f * index);
    }
    snake("activation_post", 0.33f);
    w["activation_filter"] = NamedWeight{{1, 1, 12}, lowpass_taps()};
    return w;
}

// Writes "<directory>/flashsr.safetensors".
inline void write_flashsr_weights(const std::filesystem::path& directory, const WeightValues& weights) {
    std::vector<engine::assets::RawTensor> tensors;
    for (const auto& [name, value] : weights) tensors.push_back(korvel_test::dfn2::raw_f32(name, value));
    std::filesystem::create_directories(directory);
    engine::assets::write_safetensors_file(directory / "flashsr.safetensors", tensors);
}

}  // namespace korvel_test::flashsr
