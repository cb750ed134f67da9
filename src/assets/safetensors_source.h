#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "assets/binary_file.h"
#include "assets/safetensors_format.h"
#include "assets/tensor_source.h"

namespace engine::assets {

// Tensor source over one safetensors file. The header is parsed and validated
// once; the file stays mapped and every read and upload is served from the
// mapping (uploads of an unchanged type go straight from the mapping into the
// backend tensor). `release` unmaps; the next data access maps again. The
// mapping is only touched under the source's lock, so one source may be read,
// uploaded from and released by several threads at once.
class SafeTensorSource final : public TensorSource {
public:
    explicit SafeTensorSource(const std::filesystem::path& path);

    const std::filesystem::path& path() const override;
    bool has(std::string_view name) const noexcept override;
    TensorInfo info(std::string_view name) const override;
    std::vector<TensorInfo> list() const override;
    void release() override;
    RawTensor read_raw(std::string_view name) override;
    void visit_raw(std::string_view name, const RawVisitor& use) override;
    std::vector<float> read_f32(std::string_view name, const OptionalShape& expected_shape = std::nullopt) override;
    void upload(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                const std::vector<std::int64_t>& shape) override;
    void upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<std::int64_t>& shape) override;
    std::int64_t read_i64_scalar(std::string_view name) override;

    const SafetensorsHeader& header() const { return header_; }
    bool is_open() const;

private:
    struct ByteSpan {
        const std::uint8_t* data;
        std::uint64_t size;
    };

    const SafetensorsTensorEntry* find_entry(std::string_view name) const noexcept;
    const SafetensorsTensorEntry& require_entry(std::string_view name) const;
    ByteSpan tensor_bytes(const SafetensorsTensorEntry& entry);

    SafetensorsHeader header_;
    // Guards `file_`: every use of the mapping and its release.
    mutable std::recursive_mutex file_mutex_;
    BinaryFile file_;
};

std::shared_ptr<TensorSource> open_safetensors_source(const std::filesystem::path& path);

}  // namespace engine::assets
