// Plain-loop ZipEnhancer network for the tests: every primitive, layer and
// decoder written out element by element from the weight values, with
// double-precision accumulation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/zipenhancer_test_weights.h"

namespace korvel_test::zipenhancer {

// A sequence [S, B, C], row-major.
struct Seq {
    std::int64_t S = 0, B = 0, C = 0;
    std::vector<float> v;
    Seq() = default;
    Seq(std::int64_t s, std::int64_t b, std::int64_t c) : S(s), B(b), C(c), v(static_cast<std::size_t>(s * b * c)) {}
    float& at(std::int64_t s, std::int64_t b, std::int64_t c) {
        return v[static_cast<std::size_t>((s * B + b) * C + c)];
    }
    float at(std::int64_t s, std::int64_t b, std::int64_t c) const {
        return v[static_cast<std::size_t>((s * B + b) * C + c)];
    }
};

// A feature map [1, C, H, W], row-major.
struct Map {
    std::int64_t C = 0, H = 0, W = 0;
    std::vector<float> v;
    Map() = default;
    Map(std::int64_t c, std::int64_t h, std::int64_t w) : C(c), H(h), W(w), v(static_cast<std::size_t>(c * h * w)) {}
    float& at(std::int64_t c, std::int64_t h, std::int64_t w) {
        return v[static_cast<std::size_t>((c * H + h) * W + w)];
    }
    float at(std::int64_t c, std::int64_t h, std::int64_t w) const {
        return v[static_cast<std::size_t>((c * H + h) * W + w)];
    }
};

namespace ref {

float swoosh_r(float x);
float swoosh_l(float x);
Seq linear(const WeightValues& w, const Seq& x, const std::string& name);
Seq bias_norm(const WeightValues& w, const Seq& x, const std::string& layer);
Map instance_norm_prelu(const WeightValues& w, const Map& x, const std::string& norm, const std::string& prelu);
Seq downsample(const Seq& x, const std::vector<float>& bias);
Seq upsample(const Seq& x, std::int64_t factor, std::int64_t target);
std::vector<double> rel_pos_table(std::int64_t steps);
Seq zipformer_layer(const WeightValues& w, const Seq& x, const std::string& name);
Map ts_conformer(const WeightValues& w, const Map& x);
Map dense_encoder(const WeightValues& w, const Map& input);
Map mask_decoder(const WeightValues& w, const Map& features);
std::pair<Map, Map> phase_decoder(const WeightValues& w, const Map& features);

struct Outputs {
    Map magnitude, real, imag;
};
// The whole network on an input [1, 2, T, 201].
Outputs forward(const WeightValues& w, const Map& input);

}  // namespace ref
}  // namespace korvel_test::zipenhancer
