// An in-memory tensor source for tests of the generic source behaviour; it
// implements only the required operations and keeps the base uploads.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include "assets/tensor_codec.h"
#include "assets/tensor_source.h"

namespace engine::assets::testing {

// Serves tensors from a name-keyed map held in memory, so tests need no file on disk.
class MemoryTensorSource : public TensorSource {
public:
    // Each tensor is filed under its own name. The name is copied before the tensor is moved so
    // the key never comes from a moved-from value. A repeated name keeps the first tensor, because
    // emplace does not overwrite.
    explicit MemoryTensorSource(std::vector<RawTensor> tensors) {
        for (RawTensor& t : tensors) {
            std::string name = t.name;
            tensors_.emplace(std::move(name), std::move(t));
        }
    }

    // Counts every read_raw call, including the one read_f32 makes, so tests can see how often raw
    // bytes were fetched.
    int raw_reads = 0;

    const std::filesystem::path& path() const override { return path_; }
    bool has(std::string_view name) const noexcept override { return tensors_.count(std::string(name)) != 0; }
    TensorInfo info(std::string_view name) const override {
        const RawTensor& t = at(name);
        return {t.name, t.dtype, t.shape};
    }
    // Entries come out in the map's key order, so the list is sorted by name.
    std::vector<TensorInfo> list() const override {
        std::vector<TensorInfo> out;
        for (const auto& [name, t] : tensors_) out.push_back({t.name, t.dtype, t.shape});
        return out;
    }
    RawTensor read_raw(std::string_view name) override {
        ++raw_reads;
        return at(name);
    }
    // The shape check runs before decoding. A scalar with an empty shape is decoded as one element
    // of shape {1}.
    std::vector<float> read_f32(std::string_view name, const OptionalShape& expected = std::nullopt) override {
        RawTensor t = read_raw(name);
        check_expected_shape(name, t.shape, expected);
        const nn::TensorShape shape = t.shape.empty() ? nn::TensorShape{1} : tensor_shape_from_dims(t.shape);
        return decode_tensor_f32(name, {shape, ggml_type_of_dtype(t.dtype), std::move(t.bytes)});
    }
    // Always throws, so any caller that reaches it fails with "not used".
    std::int64_t read_i64_scalar(std::string_view) override { throw std::runtime_error("not used"); }

private:
    // Shared lookup for info and read_raw. An unknown name throws, and the message carries that
    // name.
    const RawTensor& at(std::string_view name) const {
        const auto it = tensors_.find(std::string(name));
        if (it == tensors_.end()) throw std::runtime_error("missing tensor: " + std::string(name));
        return it->second;
    }

    std::filesystem::path path_ = "memory";
    std::map<std::string, RawTensor> tensors_;
};

inline RawTensor f32_tensor(std::string name, std::vector<std::int64_t> shape, const std::vector<float>& values) {
    return {std::move(name), "F32", std::move(shape), f32_bytes(values)};
}

// Returned as the base-class pointer so it can be passed wherever a TensorSource is expected.
inline std::shared_ptr<TensorSource> memory(std::vector<RawTensor> tensors) {
    return std::make_shared<MemoryTensorSource>(std::move(tensors));
}

inline std::vector<std::string> names_of(const TensorSource& source) {
    std::vector<std::string> names;
    for (const TensorInfo& t : source.list()) names.push_back(t.name);
    return names;
}

}  // namespace engine::assets::testing
