/*
 * Builds a bias-free linear projection through ggml's packed 4-way matrix product, which runs only
 * on CUDA or HIP backends. The config constructor validates once, and build validates again
 * because the fields are public and may change afterwards. Build then checks the input rank, last
 * dim and weight shape, flattens the input to rows, multiplies, and restores the leading dims.
 */
#include "nn/packed_projection.h"

#include <stdexcept>

#include "nn/conv_modules.h"
#include "nn/linear_modules.h"

namespace engine::nn {

FastPackedProjection4Config::FastPackedProjection4Config(int64_t in, int64_t out, int32_t prec)
    : in_features(in), out_features(out), precision(prec) {
    validate();
}

void FastPackedProjection4Config::validate() const {
    if (in_features <= 0 || out_features <= 0) {
        throw std::runtime_error("FastPackedProjection4Module features must be positive");
    }
    if (out_features % 4 != 0) {
        throw std::runtime_error("FastPackedProjection4Module out_features must be divisible by 4");
    }
}

LogicalTensor FastPackedProjection4Module::build(const FastPackedProjection4Config& config,
                                                 const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                 const WeightAndBias& weights) {
    require_ggml(ctx);
    config.validate();
    if (!is_cuda_or_hip_backend(ctx)) {
        throw std::runtime_error("FastPackedProjection4Module requires CUDA or HIP backend");
    }
    check_tensor_rank(input, 1, 4, "input");
    check_tensor_last_dim(input, config.in_features, "input");
    check_tensor_shape(weights.weight, TensorShape{config.out_features, config.in_features}, "weight");
    if (weights.bias.has_value()) {
        throw std::runtime_error("FastPackedProjection4Module does not support bias");
    }
    // The packed product reads the weight's rows as packed.
    if (ggml_is_transposed(weights.weight.tensor)) {
        throw std::runtime_error("FastPackedProjection4Module weight must not be transposed");
    }
    // Input [2, 3, 64] with in_features 64 becomes dense rows [6, 64]. Materializing first keeps a
    // strided view from reaching the product.
    const LogicalTensor x = reshape_tensor(ctx, materialize_tensor(ctx, input), rows_by_last_shape(input.shape));
    ggml_tensor* y = ggml_mul_mat_pack4(ctx.ggml, weights.weight.tensor, x.tensor);
    if (config.precision != 0) {
        ggml_mul_mat_set_prec(y, static_cast<ggml_prec>(config.precision));
    }
    // The product yields F32 rows [6, out_features], and the reshape below restores [2, 3,
    // out_features].
    const LogicalTensor rows = wrap_ggml_tensor(y, TensorShape{x.shape.dims[0], config.out_features}, GGML_TYPE_F32);
    return reshape_tensor(ctx, rows, input.shape.with_last_dim(config.out_features));
}

}  // namespace engine::nn
