#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "assets/tensor_source.h"

namespace engine::assets {

// '\' becomes '/', then leading and trailing '/' are removed.
std::string normalize_tensor_prefix(std::string_view prefix);

struct PackedTensorRoute {
    std::size_t source_index = 0;
    std::string inner_name;
};

// Several sources joined into one name space: the tensor w of the part packed
// under prefix p is named p/w (w itself for an empty prefix).
class CompositeTensorSource final : public TensorSource {
public:
    using Part = std::pair<std::string, std::shared_ptr<TensorSource>>;

    CompositeTensorSource(std::filesystem::path path, std::vector<Part> parts);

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

private:
    const PackedTensorRoute* find(std::string_view name) const noexcept;
    std::pair<TensorSource&, const std::string&> lookup(std::string_view name) const;

    std::filesystem::path path_;
    std::vector<Part> parts_;
    std::unordered_map<std::string, PackedTensorRoute> routes_;
};

// One name space of a packed source: the tensors named prefix/x, seen as x.
class PrefixedTensorSourceView final : public TensorSource {
public:
    PrefixedTensorSourceView(std::shared_ptr<TensorSource> source, std::string_view prefix);

    const std::filesystem::path& path() const override { return source_->path(); }
    bool has(std::string_view name) const noexcept override;
    TensorInfo info(std::string_view name) const override;
    std::vector<TensorInfo> list() const override;
    void release() override { source_->release(); }
    RawTensor read_raw(std::string_view name) override;
    void visit_raw(std::string_view name, const RawVisitor& use) override;
    std::vector<float> read_f32(std::string_view name, const OptionalShape& expected_shape = std::nullopt) override;
    void upload(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                const std::vector<std::int64_t>& shape) override;
    void upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<std::int64_t>& shape) override;
    std::int64_t read_i64_scalar(std::string_view name) override;

private:
    const std::string* find(std::string_view name) const noexcept;
    const std::string& lookup(std::string_view name) const;

    std::shared_ptr<TensorSource> source_;
    std::string prefix_;
    std::unordered_map<std::string, std::string> names_;
};

// The source itself for an empty prefix, else a view of its name space.
// Throws "prefixed tensor source requires a source" for a null source.
std::shared_ptr<TensorSource> make_prefixed_tensor_source(std::shared_ptr<TensorSource> source,
                                                          std::string_view prefix);

}  // namespace engine::assets
