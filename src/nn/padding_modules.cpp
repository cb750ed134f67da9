/*
 * Builds padding, resizing and masking steps as ggml graph nodes over LogicalTensor inputs. Each
 * config checks its ranges in its constructor. Each build re-runs validate, checks the input rank,
 * converts to F32 where the op needs it, and wraps the result with an output shape it computes
 * itself. Logical dims run in the reverse of ggml's ne order, so the last logical dim is ne[0].
 */
#include "nn/padding_modules.h"

#include <stdexcept>

#include "nn/layout_modules.h"

namespace engine::nn {

PaddingConfig::PaddingConfig(int64_t target) : target_frames(target) { validate(); }

void PaddingConfig::validate() const {
    if (target_frames <= 0) {
        throw std::runtime_error("PaddingConfig.target_frames must be positive");
    }
}

ReflectPad1dConfig::ReflectPad1dConfig(int64_t left_frames, int64_t right_frames)
    : left(left_frames), right(right_frames) {
    validate();
}

void ReflectPad1dConfig::validate() const {
    if (left < 0 || right < 0) {
        throw std::runtime_error("ReflectPad1d padding must be non-negative");
    }
}

Pad2dConfig::Pad2dConfig(int64_t left_cols, int64_t right_cols, int64_t top_rows, int64_t bottom_rows)
    : left(left_cols), right(right_cols), top(top_rows), bottom(bottom_rows) {
    validate();
}

void Pad2dConfig::validate() const {
    if (left < 0 || right < 0 || top < 0 || bottom < 0) {
        throw std::runtime_error("Pad2d padding must be non-negative");
    }
}

Interpolate1dConfig::Interpolate1dConfig(int64_t frames, int32_t interpolation_mode)
    : output_frames(frames), mode(interpolation_mode) {
    validate();
}

void Interpolate1dConfig::validate() const {
    if (output_frames <= 0) {
        throw std::runtime_error("Interpolate1dConfig.output_frames must be positive");
    }
}

NearestUpsample2dConfig::NearestUpsample2dConfig(int64_t height, int64_t width)
    : output_height(height), output_width(width) {
    validate();
}

void NearestUpsample2dConfig::validate() const {
    if (output_height <= 0 || output_width <= 0) {
        throw std::runtime_error("NearestUpsample2dConfig output dimensions must be positive");
    }
}

LogicalTensor PaddingModule::build(const PaddingConfig& config, const ModuleBuildContext& ctx,
                                   const LogicalTensor& input) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 3, 3, "input");
    const int64_t frames = input.shape.dims[1];
    // Zeros are added only at the end of the frames axis. For example, frames 7 and target 10
    // append 3, giving [batch, 10, channels]; an equal target adds none.
    if (config.target_frames < frames) {
        throw std::runtime_error("Padding target_frames must be >= input frames");
    }
    // The tensor library pads F32 data only.
    const LogicalTensor x = cast_to_f32(ctx, input);
    const TensorShape out{input.shape.dims[0], config.target_frames, input.shape.dims[2]};
    ggml_tensor* padded = ggml_pad(ctx.ggml, x.tensor, 0, static_cast<int>(config.target_frames - frames), 0, 0);
    return wrap_ggml_tensor(padded, out, GGML_TYPE_F32);
}

LogicalTensor ReflectPad1dModule::build(const ReflectPad1dConfig& config, const ModuleBuildContext& ctx,
                                        const LogicalTensor& input) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 1, 4, "input");
    const int64_t frames = input.shape.last_dim();
    // Reflection draws its samples from inside the sequence, so each side must stay below the
    // frame count; with 5 frames, up to 4 per side is accepted.
    if (config.left >= frames || config.right >= frames) {
        throw std::runtime_error("ReflectPad1d padding must be smaller than the input frame count");
    }
    // Reflection needs dense F32 data; views and other types are copied first.
    const LogicalTensor x = materialize_tensor(ctx, cast_to_f32(ctx, input));
    // Frames 5 with left 2 and right 3 gives an output last dim of 10; only the last axis changes.
    const TensorShape out = input.shape.with_last_dim(frames + config.left + config.right);
    ggml_tensor* padded =
        ggml_pad_reflect_1d(ctx.ggml, x.tensor, static_cast<int>(config.left), static_cast<int>(config.right));
    return wrap_ggml_tensor(padded, out, GGML_TYPE_F32);
}

LogicalTensor Pad2dModule::build(const Pad2dConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 4, 4, "input");
    // Here materializing comes before the cast, and the cast is skipped for data that is already
    // F32.
    LogicalTensor x = materialize_tensor(ctx, input);
    if (x.tensor->type != GGML_TYPE_F32) {
        // The tensor library pads F32 data only.
        x = cast_to_f32(ctx, x);
    }
    // Input [1, 3, 8, 8] with left 1, right 1, top 2 and bottom 0 gives [1, 3, 10, 10]. Left and
    // right go to ggml ne[0], the width; top and bottom go to ne[1], the height.
    TensorShape out = input.shape;
    out.dims[2] += config.top + config.bottom;
    out.dims[3] += config.left + config.right;
    ggml_tensor* padded =
        ggml_pad_ext(ctx.ggml, x.tensor, static_cast<int>(config.left), static_cast<int>(config.right),
                     static_cast<int>(config.top), static_cast<int>(config.bottom), 0, 0, 0, 0);
    return wrap_ggml_tensor(padded, out, x.type);
}

LogicalTensor Interpolate1dModule::build(const Interpolate1dConfig& config, const ModuleBuildContext& ctx,
                                         const LogicalTensor& input) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 2, 3, "input");
    // Modes are checked here rather than in validate, so an unsupported mode still constructs but
    // fails at build.
    if (config.mode != kInterpolateNearest && config.mode != kInterpolateLinear) {
        throw std::runtime_error("Unsupported Interpolate1d mode");
    }
    const LogicalTensor x = materialize_tensor(ctx, cast_to_f32(ctx, input));
    // Linear maps to ggml's bilinear mode, and only ne[0] changes size: [2, 4, 100] with
    // output_frames 50 gives [2, 4, 50].
    const uint32_t mode = config.mode == kInterpolateNearest ? GGML_SCALE_MODE_NEAREST : GGML_SCALE_MODE_BILINEAR;
    ggml_tensor* resized = ggml_interpolate(ctx.ggml, x.tensor, config.output_frames, x.tensor->ne[1], x.tensor->ne[2],
                                            x.tensor->ne[3], mode);
    return wrap_ggml_tensor(resized, input.shape.with_last_dim(config.output_frames), GGML_TYPE_F32);
}

LogicalTensor NearestUpsample2dModule::build(const NearestUpsample2dConfig& config, const ModuleBuildContext& ctx,
                                             const LogicalTensor& input) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 4, 4, "input");
    const LogicalTensor x = materialize_tensor(ctx, cast_to_f32(ctx, input));
    // ggml takes width before height, matching logical dims[3] and dims[2]. For example, [1, 3,
    // 16, 16] resized to 32 by 32 gives [1, 3, 32, 32].
    ggml_tensor* resized = ggml_interpolate(ctx.ggml, x.tensor, config.output_width, config.output_height,
                                            x.tensor->ne[2], x.tensor->ne[3], GGML_SCALE_MODE_NEAREST);
    const TensorShape out{input.shape.dims[0], input.shape.dims[1], config.output_height, config.output_width};
    return wrap_ggml_tensor(resized, out, GGML_TYPE_F32);
}

LogicalTensor MaskingModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                   const LogicalTensor& mask) {
    require_ggml(ctx);
    // The [batch, frames, 1] mask expands only over a rank-3 input.
    check_tensor_rank(input, 3, 3, "input");
    const int64_t batch = input.shape.dims[0];
    const int64_t frames = input.shape.dims[1];
    check_tensor_shape(mask, TensorShape{batch, frames}, "mask");
    if (mask.type != GGML_TYPE_I32 || mask.tensor->type != GGML_TYPE_I32) {
        throw std::runtime_error("Masking mask must be GGML_TYPE_I32");
    }
    // The mask becomes an F32 factor, reshaped to [batch, frames, 1] and repeated across channels.
    // A 0 zeroes a frame, a 1 keeps it, and any other integer scales it by that value.
    LogicalTensor keep = cast_to_f32(ctx, mask);
    keep = reshape_tensor(ctx, keep, TensorShape{batch, frames, 1});
    keep = repeat_to(ctx, keep, input.shape);
    const LogicalTensor x = cast_to_f32(ctx, input);
    return wrap_ggml_tensor(ggml_mul(ctx.ggml, x.tensor, keep.tensor), input.shape, GGML_TYPE_F32);
}

}  // namespace engine::nn
