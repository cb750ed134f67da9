#pragma once

#include <cstdint>
#include <vector>

#include "audio/float_tensor.h"

namespace engine::audio {

// 0 None, 1 PerFeature; every other value is treated as AllFeatures.
enum class FeatureNormalizeMode : int32_t { None = 0, PerFeature = 1, AllFeatures = 2 };

struct NormalizedFeatures {
    FloatTensor features;  // [batch, features, time]
    FloatTensor means;     // [batch] or [batch, features]
    FloatTensor stddevs;   // same shape as means
};

class FeatureNormalizer {
public:
    // `features` is laid out [batch, features, time]; seq_lens holds one valid length per batch item.
    NormalizedFeatures normalize(const std::vector<float>& features, const std::vector<int64_t>& seq_lens,
                                 int64_t batch, int64_t n_features, int64_t time, int32_t mode) const;
};

}  // namespace engine::audio
