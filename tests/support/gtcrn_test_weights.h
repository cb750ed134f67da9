// Seeded GTCRN weights with the real tensor names and shapes (folded batch
// norms and the decoder's streaming weights included), and writers for the
// three file forms the loader reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "assets/tensor_info.h"

namespace engine::test {

struct GTCRNTestTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};
using GTCRNTestWeights = std::map<std::string, GTCRNTestTensor>;

GTCRNTestWeights make_gtcrn_test_weights(std::uint32_t seed);
std::vector<assets::RawTensor> gtcrn_raw_tensors(const GTCRNTestWeights& weights);

// "<dir>/gtcrn.safetensors".
std::filesystem::path write_gtcrn_safetensors(const GTCRNTestWeights& weights, const std::filesystem::path& dir);
// "<dir>/sharded/model.safetensors.index.json" with the tensors in two shards.
std::filesystem::path write_gtcrn_sharded(const GTCRNTestWeights& weights, const std::filesystem::path& dir);
// "<dir>/gtcrn.gguf", converted from the safetensors file.
std::filesystem::path write_gtcrn_gguf(const GTCRNTestWeights& weights, const std::filesystem::path& dir);

}  // namespace engine::test
