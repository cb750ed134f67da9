/*
 * Builds graph nodes that turn integer ids into table rows, pick the highest-scoring id at each
 * step, and threshold an energy signal into a 0/1 gate. The embedding path checks index type, rank
 * and table shape, flattens the ids and gathers rows with ggml_get_rows. It then restores the
 * index shape with the embedding axis appended. The three IndexedEmbeddingModule instantiations
 * all forward to that same path.
 */
#include "nn/lookup_modules.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace engine::nn {

EmbeddingConfig::EmbeddingConfig(int64_t count, int64_t dim) : num_embeddings(count), embedding_dim(dim) { validate(); }

void EmbeddingConfig::validate() const {
    if (num_embeddings <= 0 || embedding_dim <= 0) {
        throw std::runtime_error("EmbeddingConfig dimensions must be positive");
    }
}

IndexedEmbeddingConfig::IndexedEmbeddingConfig(int64_t count, int64_t dim) : num_embeddings(count), embedding_dim(dim) {
    validate();
}

void IndexedEmbeddingConfig::validate() const {
    if (num_embeddings <= 0 || embedding_dim <= 0) {
        throw std::runtime_error("IndexedEmbeddingConfig dimensions must be positive");
    }
}

// Appends the embedding axis to the index shape, so indices [2, 3] with dim 4 give [2, 3, 4]; the
// limit of rank 3 keeps the output within rank 4.
TensorShape embedding_output_shape(const TensorShape& indices, int64_t embedding_dim) {
    if (indices.rank == 0 || indices.rank > 3) {
        throw std::runtime_error("Embedding indices rank must be between 1 and 3");
    }
    std::vector<int64_t> dims(indices.dims.begin(), indices.dims.begin() + static_cast<long>(indices.rank));
    dims.push_back(embedding_dim);
    return TensorShape(dims);
}

LogicalTensor EmbeddingModule::build(const EmbeddingConfig& config, const ModuleBuildContext& ctx,
                                     const LogicalTensor& indices, const LogicalTensor& weight) {
    require_ggml(ctx);
    config.validate();
    // Both the recorded type and the ggml type must be I32. A null tensor skips the second test
    // but is then rejected as invalid by check_tensor_rank.
    if (indices.type != GGML_TYPE_I32 || (indices.tensor != nullptr && indices.tensor->type != GGML_TYPE_I32)) {
        throw std::runtime_error("Embedding indices must be GGML_TYPE_I32");
    }
    check_tensor_rank(indices, 1, 3, "indices");
    const TensorShape out_shape = embedding_output_shape(indices.shape, config.embedding_dim);
    check_tensor_shape(weight, TensorShape{config.num_embeddings, config.embedding_dim}, "weight");
    // Gathering a row converts it to F32; types without a converter are refused here.
    if (weight.tensor->type == GGML_TYPE_I32 || !is_f32_convertible_type(weight.tensor->type)) {
        throw std::runtime_error(std::string("EmbeddingModule does not support table type ") +
                                 ggml_type_name(weight.tensor->type));
    }
    // Indices [2, 3] flatten to [6], ggml_get_rows yields [6, 4], and the final reshape gives [2,
    // 3, 4].
    const int64_t count = indices.shape.element_count();
    const LogicalTensor flat = reshape_tensor(ctx, materialize_tensor(ctx, indices), TensorShape{count});
    ggml_tensor* rows = ggml_get_rows(ctx.ggml, weight.tensor, flat.tensor);
    const LogicalTensor gathered = wrap_ggml_tensor(rows, TensorShape{count, config.embedding_dim}, GGML_TYPE_F32);
    return reshape_tensor(ctx, gathered, out_shape);
}

// Kind does not change the result: each instantiation builds an EmbeddingConfig, which re-runs
// validation, and calls EmbeddingModule::build.
template <int Kind>
LogicalTensor IndexedEmbeddingModule<Kind>::build(const IndexedEmbeddingConfig& config, const ModuleBuildContext& ctx,
                                                  const LogicalTensor& indices, const LogicalTensor& weight) {
    return EmbeddingModule::build(EmbeddingConfig(config.num_embeddings, config.embedding_dim), ctx, indices, weight);
}

// Only Kind 0, 1 and 2 are instantiated in this file, so other values have no definition to link
// against elsewhere.
template class IndexedEmbeddingModule<0>;
template class IndexedEmbeddingModule<1>;
template class IndexedEmbeddingModule<2>;

// Logits [B, S, V] become B×S rows of V scores, and ggml_argmax gives each row's index of its
// largest score. With B 2 and S 3, six I32 ids are reshaped to [2, 3].
LogicalTensor GreedyDecodeModule::build(const ModuleBuildContext& ctx, const LogicalTensor& logits) {
    require_ggml(ctx);
    check_tensor_rank(logits, 3, 3, "logits");
    const int64_t batch = logits.shape.dims[0], steps = logits.shape.dims[1], vocab = logits.shape.dims[2];
    // The arg-max kernel reads dense F32 rows.
    const LogicalTensor x = materialize_tensor(ctx, cast_to_f32(ctx, materialize_tensor(ctx, logits)));
    const LogicalTensor rows = reshape_tensor(ctx, x, TensorShape{batch * steps, vocab});
    const LogicalTensor ids =
        wrap_ggml_tensor(ggml_argmax(ctx.ggml, rows.tensor), TensorShape{batch * steps}, GGML_TYPE_I32);
    return reshape_tensor(ctx, ids, TensorShape{batch, steps});
}

// The gate is 1 where energy exceeds config.threshold and 0 elsewhere, including at the threshold
// exactly: with threshold 0.5, an energy of 0.7 gives 1 and 0.5 gives 0.
LogicalTensor VADGateModule::build(const VADGateConfig& config, const ModuleBuildContext& ctx,
                                   const LogicalTensor& energy) {
    require_ggml(ctx);
    check_tensor_rank(energy, 2, 2, "energy");
    const LogicalTensor x = materialize_tensor(ctx, cast_to_f32(ctx, energy));
    ggml_tensor* shifted = ggml_scale_bias(ctx.ggml, x.tensor, 1.0f, -config.threshold);
    return wrap_ggml_tensor(ggml_step(ctx.ggml, shifted), energy.shape, GGML_TYPE_F32);
}

}  // namespace engine::nn
