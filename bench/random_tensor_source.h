// A tensor source of random weights for benchmarks at a real model's size:
// every tensor is made up as it is uploaded, a block of rows at a time, so
// that only the backend copy of the weights is ever whole.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "assets/tensor_source.h"

namespace korvel_bench {

// xorshift values in [-scale, scale) around `offset`.
inline void fill_random(float* out, std::size_t count, std::uint64_t& state, float scale, float offset) {
    // Same xorshift as the decoder benchmark; offset is added after scaling, so values lie in
    // [offset - scale, offset + scale).
    for (std::size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        out[i] = offset + (static_cast<float>(state >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f) * scale;
    }
}

// Matrices uniform in ±0.5/sqrt(columns), vectors around 1.
class RandomTensorSource : public engine::assets::TensorSource {
public:
    const std::filesystem::path& path() const override { return path_; }
    // Claims every name and reports it as F32 with no shape, so only the upload paths below supply
    // data.
    bool has(std::string_view) const noexcept override { return true; }
    engine::assets::TensorInfo info(std::string_view name) const override { return {std::string(name), "F32", {}}; }
    std::vector<engine::assets::TensorInfo> list() const override { return {}; }
    // All stored-data reads throw.
    engine::assets::RawTensor read_raw(std::string_view name) override { unavailable(name); }
    std::vector<float> read_f32(std::string_view name, const engine::assets::OptionalShape&) override {
        unavailable(name);
    }
    std::int64_t read_i64_scalar(std::string_view name) override { unavailable(name); }

    void upload(ggml_tensor* tensor, std::string_view, engine::assets::TensorStorageType,
                const std::vector<std::int64_t>& shape) override {
        // The last dimension is the row length and all others fold into rows: {3072, 1024} gives
        // 3072 rows of 1024, scale 0.015625, in 12 blocks.
        const std::int64_t cols = shape.back();
        const std::int64_t rows = ggml_nelements(tensor) / cols;
        const float scale = 0.5f / std::sqrt(static_cast<float>(cols));
        constexpr std::int64_t kBlock = 256;
        // Scratch for one block of 256 rows, reused for every block.
        std::vector<float> values(static_cast<std::size_t>(kBlock * cols));
        std::vector<std::uint8_t> bytes(ggml_row_size(tensor->type, cols) * kBlock);
        for (std::int64_t row = 0; row < rows; row += kBlock) {
            // The last block may be shorter: 1000 rows end with 1000 - 768 = 232.
            const std::int64_t n = std::min(kBlock, rows - row);
            fill_random(values.data(), static_cast<std::size_t>(n * cols), seed_, scale, 0.0f);
            const std::size_t size =
                ggml_quantize_chunk(tensor->type, values.data(), bytes.data(), 0, n, cols, nullptr);
            // Writes the converted block at its first row's byte offset, nb[1] bytes per row,
            // using the byte count the conversion returned.
            ggml_backend_tensor_set(tensor, bytes.data(), static_cast<std::size_t>(row) * tensor->nb[1], size);
        }
    }
    void upload_f32(ggml_tensor* tensor, std::string_view, const std::vector<std::int64_t>&) override {
        std::vector<float> values(static_cast<std::size_t>(ggml_nelements(tensor)));
        // Vectors lie in [0.9, 1.1).
        fill_random(values.data(), values.size(), seed_, 0.1f, 1.0f);
        ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
    }

private:
    // Being [[noreturn]] lets the read overrides end without a return value.
    [[noreturn]] static void unavailable(std::string_view name) {
        throw std::runtime_error("random tensor source has no stored data for " + std::string(name));
    }
    std::filesystem::path path_{"random"};
    // Advances across uploads, so each tensor's values depend on the order of the uploads.
    std::uint64_t seed_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace korvel_bench
