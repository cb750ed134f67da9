// Bias-free linear projection through the packed 4-way matrix product (CUDA and HIP).
#pragma once

#include <cstdint>

#include "nn/logical_tensor.h"

namespace engine::nn {

struct FastPackedProjection4Config {
    int64_t in_features = 0;
    int64_t out_features = 0;  // a multiple of 4
    int32_t precision = 0;     // 0 keeps ggml's default
    FastPackedProjection4Config(int64_t in, int64_t out, int32_t prec = 0);
    void validate() const;
};

// input rank 1..4 with last dim in_features; weight [out_features, in_features]; no bias.
class FastPackedProjection4Module {
public:
    explicit FastPackedProjection4Module(FastPackedProjection4Config config) : config_(config) { config_.validate(); }
    const FastPackedProjection4Config& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const WeightAndBias& weights) const {
        return build(config_, ctx, input, weights);
    }
    static LogicalTensor build(const FastPackedProjection4Config& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input, const WeightAndBias& weights);

private:
    FastPackedProjection4Config config_;
};

}  // namespace engine::nn
