// Table lookups (embeddings) and small output heads (greedy decoding, energy gate).
#pragma once

#include <cstdint>

#include "nn/logical_tensor.h"

namespace engine::nn {

// Sizes of an EmbeddingModule's table, [num_embeddings, embedding_dim]; the constructor takes them
// in that order.
struct EmbeddingConfig {
    int64_t num_embeddings = 0;
    int64_t embedding_dim = 0;
    EmbeddingConfig(int64_t count, int64_t dim);
    void validate() const;
};

// Configuration of the named lookup variants (pitch, energy, codebook).
struct IndexedEmbeddingConfig {
    int64_t num_embeddings = 0;
    int64_t embedding_dim = 0;
    IndexedEmbeddingConfig(int64_t count, int64_t dim);
    void validate() const;
};

// threshold is the only field. There is no validate(), and VADGateModule's constructor checks
// nothing, so any float is accepted.
struct VADGateConfig {
    float threshold = 0.5f;
};

// The indices' shape with embedding_dim appended.
TensorShape embedding_output_shape(const TensorShape& indices, int64_t embedding_dim);

// indices I32 (rank 1..3) looked up in a [num_embeddings, embedding_dim] table.
class EmbeddingModule {
public:
    // Runs validate() once at construction, so a bad size is reported when the module is made. The
    // instance build passes this stored copy on.
    explicit EmbeddingModule(EmbeddingConfig config) : config_(config) { config_.validate(); }
    const EmbeddingConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& indices,
                        const LogicalTensor& weight) const {
        return build(config_, ctx, indices, weight);
    }
    // Static form that takes an explicit config, so a graph can be built without keeping a module
    // object; the member build forwards its stored config here.
    static LogicalTensor build(const EmbeddingConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& indices, const LogicalTensor& weight);

private:
    EmbeddingConfig config_;
};

// Kind only gives each alias below a distinct type; the shown code uses no other value of it.
template <int Kind>
class IndexedEmbeddingModule {
public:
    // Validates at construction, just like EmbeddingModule.
    explicit IndexedEmbeddingModule(IndexedEmbeddingConfig config) : config_(config) { config_.validate(); }
    const IndexedEmbeddingConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& indices,
                        const LogicalTensor& weight) const {
        return build(config_, ctx, indices, weight);
    }
    static LogicalTensor build(const IndexedEmbeddingConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& indices, const LogicalTensor& weight);

private:
    IndexedEmbeddingConfig config_;
};

using PitchEmbedModule = IndexedEmbeddingModule<0>;
using EnergyEmbedModule = IndexedEmbeddingModule<1>;
using CodebookLookupModule = IndexedEmbeddingModule<2>;

// logits [batch, steps, vocab] -> I32 token ids [batch, steps].
class GreedyDecodeModule {
public:
    // Stateless: there is no config, only this static build.
    static LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& logits);
};

// energy [batch, frames] -> 1 where energy > threshold, else 0.
class VADGateModule {
public:
    explicit VADGateModule(VADGateConfig config) : config_(config) {}
    const VADGateConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& energy) const {
        return build(config_, ctx, energy);
    }
    static LogicalTensor build(const VADGateConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& energy);

private:
    VADGateConfig config_;
};

}  // namespace engine::nn
