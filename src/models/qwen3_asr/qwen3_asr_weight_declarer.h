// Declares a Qwen3 ASR component's weights in its store: matrices in the
// requested storage, each checked by the component against the operators it
// feeds before anything is read, and vectors as F32.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "assets/tensor_source.h"
#include "assets/tensor_storage_type.h"
#include "core/backend_weight_store.h"
#include "nn/logical_tensor.h"

namespace engine::models::qwen3_asr {

class Qwen3ASRWeightDeclarer {
public:
    // Throws when a matrix's storage type cannot feed the component's operators.
    using MatrixCheck = void (*)(const nn::LogicalTensor& tensor, const std::string& name);

    Qwen3ASRWeightDeclarer(core::BackendWeightStore& store, assets::TensorSource* source,
                           assets::TensorStorageType weight_type, MatrixCheck check)
        : store_(store), source_(source), weight_type_(weight_type), check_(check) {}

    nn::LogicalTensor matrix(const std::string& name, std::initializer_list<std::int64_t> dims) {
        nn::LogicalTensor tensor = store_.add_source_weight(source_, name, weight_type_, dims);
        check_(tensor, name);
        return tensor;
    }
    nn::LogicalTensor vector(const std::string& name, std::int64_t size) {
        return store_.add_source_weight_f32(source_, name, {size});
    }

private:
    core::BackendWeightStore& store_;
    assets::TensorSource* source_;
    assets::TensorStorageType weight_type_;
    MatrixCheck check_;
};

}  // namespace engine::models::qwen3_asr
