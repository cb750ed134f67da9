/*
 * Checks and extends the weight map that the loader fills with one entry per file tensor.
 * deepfilternet2_check_required_weights confirms that the tensors fixing the model's dimensions
 * exist with exact shapes. deepfilternet2_create_derived_weights adds transposed grouped-linear
 * matrices and folded batch-norm pairs as further store weights, and
 * deepfilternet2_release_host_values then empties every host copy. Derivation reads those host
 * values, so it has to run before the release; the loader uploads the store in between.
 */
#include "enhance/deepfilternet2/deepfilternet2_weights.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace engine::enhance {
namespace {

constexpr char kWeightSuffix[] = ".weight";
constexpr float kBatchNormEps = 1e-5f;

// [G, I, O] -> [G, O, I]: each group's matrix in the [out, in] layout of a linear layer.
std::vector<float> transpose_groups(const DeepFilterNet2Weight& weight) {
    // For {8, 128, 32}, each of the 8 groups' 128 x 32 blocks becomes 32 x 128: src[i * 32 + o]
    // goes to dst[o * 128 + i].
    const std::int64_t groups = weight.shape[0], in = weight.shape[1], out = weight.shape[2];
    std::vector<float> result(weight.values.size());
    for (std::int64_t g = 0; g < groups; ++g) {
        const float* src = weight.values.data() + g * in * out;
        float* dst = result.data() + g * in * out;
        for (std::int64_t i = 0; i < in; ++i) {
            for (std::int64_t o = 0; o < out; ++o) dst[o * in + i] = src[i * out + o];
        }
    }
    return result;
}

// The batch-norm layer whose ".weight" is `name`, folded into scale and bias,
// when the map holds the whole layer.
void fold_batch_norm(DeepFilterNet2WeightMap& weights, core::BackendWeightStore& store, const std::string& name) {
    const std::size_t at = name.find(kWeightSuffix);
    // Only a name whose first ".weight" ends it is considered; sizeof counts the terminating zero,
    // hence the - 1.
    if (at == std::string::npos || at + sizeof(kWeightSuffix) - 1 != name.size()) return;
    const std::string prefix = name.substr(0, at);
    const auto bias = weights.find(prefix + ".bias");
    const auto mean = weights.find(prefix + ".running_mean");
    const auto var = weights.find(prefix + ".running_var");
    const DeepFilterNet2Weight& gamma = weights.at(name);
    // Rank-1 gamma with all three siblings present marks a batch-norm layer; a convolution's
    // rank-4 ".weight" is skipped here.
    if (bias == weights.end() || mean == weights.end() || var == weights.end() || gamma.shape.size() != 1) return;
    // Every part of the layer is read per channel.
    for (const DeepFilterNet2Weight* part : {&bias->second, &mean->second, &var->second}) {
        if (part->shape != gamma.shape || part->values.size() != gamma.values.size()) {
            throw std::runtime_error("DeepFilterNet2 batch norm shape mismatch: " + prefix);
        }
    }
    const std::size_t channels = gamma.values.size();
    std::vector<float> scale(channels), shift(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        // Folding makes x * scale + shift equal gamma (x - mean) / sqrt(var + eps) + bias. With
        // gamma 2, var 3.99999, mean 0.5 and bias 1: scale 1 and shift 0.5.
        scale[c] = gamma.values[c] / std::sqrt(var->second.values[c] + kBatchNormEps);
        shift[c] = bias->second.values[c] - mean->second.values[c] * scale[c];
    }
    const std::vector<std::int64_t> shape = gamma.shape;
    // "x.weight" yields "x.__bn_scale" and "x.__bn_bias", each with gamma's shape.
    deepfilternet2_add_derived_weight(weights, store, prefix + ".__bn_scale", shape, std::move(scale));
    deepfilternet2_add_derived_weight(weights, store, prefix + ".__bn_bias", shape, std::move(shift));
}

}  // namespace

const std::vector<DeepFilterNet2RequiredWeight>& deepfilternet2_required_weights() {
    static const std::vector<DeepFilterNet2RequiredWeight> table = {
        {"enc.erb_conv0.1.weight", {64, 1, 3, 3}},
        {"enc.df_conv0.1.weight", {64, 1, 3, 3}},
        {"enc.emb_gru.linear_in.0.weight", {8, 128, 32}},
        {"enc.emb_gru.gru.weight_ih_l0", {768, 256}},
        {"erb_dec.emb_gru.linear_out.0.weight", {8, 32, 64}},
        {"erb_dec.convt2.0.weight", {64, 1, 1, 3}},
        {"df_dec.df_convp.1.weight", {10, 32, 5, 1}},
        {"df_dec.df_gru.gru.weight_ih_l1", {768, 256}},
        {"df_dec.df_out.0.weight", {8, 32, 120}},
        {"mask.erb_inv_fb", {32, 481}},
    };
    return table;
}

const DeepFilterNet2Weight& deepfilternet2_find_weight(const DeepFilterNet2WeightMap& weights,
                                                       const std::string& name) {
    const auto it = weights.find(name);
    // Distinct from the "missing required weight" message, which only the required-shape check
    // raises.
    if (it == weights.end()) throw std::runtime_error("DeepFilterNet2 missing weight: " + name);
    return it->second;
}

void deepfilternet2_check_required_weight(const DeepFilterNet2WeightMap& weights, const std::string& name,
                                          const std::vector<std::int64_t>& expected) {
    const auto it = weights.find(name);
    if (it == weights.end()) throw std::runtime_error("DeepFilterNet2 missing required weight: " + name);
    if (it->second.shape != expected) {
        throw std::runtime_error("DeepFilterNet2 required weight shape mismatch: " + name);
    }
}

void deepfilternet2_check_required_weights(const DeepFilterNet2WeightMap& weights) {
    for (const DeepFilterNet2RequiredWeight& required : deepfilternet2_required_weights()) {
        deepfilternet2_check_required_weight(weights, required.name, required.shape);
    }
}

void deepfilternet2_add_derived_weight(DeepFilterNet2WeightMap& weights, core::BackendWeightStore& store,
                                       const std::string& name, const std::vector<std::int64_t>& shape,
                                       std::vector<float> values) {
    // A name that is already present keeps its first weight, so deriving twice adds nothing.
    if (weights.count(name) != 0) return;
    DeepFilterNet2Weight weight;
    weight.shape = shape;
    // The store receives its own copy while `values` keeps the host data until
    // deepfilternet2_release_host_values.
    weight.tensor = store.add_host_weight_f32(deepfilternet2_weight_shape(shape), std::vector<float>(values));
    weight.values = std::move(values);
    weights.emplace(name, std::move(weight));
}

void deepfilternet2_create_derived_weights(DeepFilterNet2WeightMap& weights, core::BackendWeightStore& store) {
    // Only the file's own names are examined, never a derived one.
    std::vector<std::string> names;
    names.reserve(weights.size());
    // Names are snapshotted because inserting derived entries can rehash the map and invalidate
    // iterators; references to elements such as `weight` stay valid.
    for (const auto& entry : weights) names.push_back(entry.first);
    for (const std::string& name : names) {
        const DeepFilterNet2Weight& weight = weights.at(name);
        if (weight.shape.size() == 3) {
            // The derived shape swaps the last two dims: {8, 128, 32} gives "<name>.__linear"
            // shaped {8, 32, 128}.
            const std::vector<std::int64_t> shape{weight.shape[0], weight.shape[2], weight.shape[1]};
            deepfilternet2_add_derived_weight(weights, store, name + ".__linear", shape, transpose_groups(weight));
        }
        fold_batch_norm(weights, store, name);
    }
}

nn::TensorShape deepfilternet2_weight_shape(const std::vector<std::int64_t>& dims) {
    if (dims.empty() || dims.size() > 4) {
        throw std::runtime_error("DeepFilterNet2 weight rank must be between 1 and 4");
    }
    // Called only for its checks: every dim must be positive.
    deepfilternet2_element_count(dims);
    return nn::TensorShape(dims);
}

std::int64_t deepfilternet2_element_count(const std::vector<std::int64_t>& dims) {
    // An empty shape counts as one element; deepfilternet2_weight_shape rejects rank 0 on its own.
    std::int64_t count = 1;
    for (const std::int64_t dim : dims) {
        if (dim <= 0) throw std::runtime_error("DeepFilterNet2 tensor shape must be positive");
        count *= dim;
    }
    return count;
}

void deepfilternet2_release_host_values(DeepFilterNet2WeightMap& weights) {
    // Swapping with an empty vector releases the capacity, which clear() would keep; afterwards no
    // weight has host values left to read.
    for (auto& entry : weights) std::vector<float>().swap(entry.second.values);
}

}  // namespace engine::enhance
