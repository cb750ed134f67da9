#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "assets/binary_file.h"
#include "assets/tensor_source.h"

namespace engine::assets {

// One tensor info of a GGUF file under its logical name.
struct GgufTensorEntry {
    std::string name;                 // logical name
    std::string gguf_name;            // name in the tensor info; differs when aliased
    std::string dtype;                // lower-cased ggml type name
    std::vector<std::int64_t> shape;  // logical, outermost first; empty for rank 0
    std::int32_t type = 0;
    std::uint64_t offset = 0;  // relative to the data section
    std::uint64_t size = 0;
};

// Tensor source over one GGUF file. Logical names and exact shapes come from
// the system's metadata when the file carries it ("korvel.tensor_names",
// "korvel.tensor_ranks", "korvel.tensor_shapes"), otherwise from the tensor
// infos themselves. The file stays mapped; `release` unmaps it and the next
// data access maps it again. Data ranges are checked against the file when
// read. The mapping is only touched under the source's lock, so one source
// may be read, uploaded from and released by several threads at once.
class GgufTensorSource final : public TensorSource {
public:
    explicit GgufTensorSource(const std::filesystem::path& path);

    const std::filesystem::path& path() const override { return path_; }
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

    const std::vector<GgufTensorEntry>& entries() const { return entries_; }

private:
    struct ByteSpan {
        const std::uint8_t* data;
        std::uint64_t size;
    };

    const GgufTensorEntry* find_entry(std::string_view name) const noexcept;
    const GgufTensorEntry& require_entry(std::string_view name) const;
    ByteSpan tensor_bytes(const GgufTensorEntry& entry);

    std::filesystem::path path_;
    std::uint64_t data_offset_ = 0;
    std::vector<GgufTensorEntry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
    // Guards `file_`: every use of the mapping and its release.
    std::recursive_mutex file_mutex_;
    BinaryFile file_;
};

}  // namespace engine::assets
