// Paddings, resizing and frame masks of logical tensors.
#pragma once

#include <cstdint>

#include "nn/logical_tensor.h"

namespace engine::nn {

// Holds the frame count that PaddingModule pads up to; the module's constructor runs validate on
// it.
struct PaddingConfig {
    int64_t target_frames = 0;
    explicit PaddingConfig(int64_t target);
    void validate() const;
};

struct ReflectPad1dConfig {
    // Frames added before (left) and after (right) the input, stored separately so the padding can
    // be asymmetric.
    int64_t left = 0;
    int64_t right = 0;
    ReflectPad1dConfig(int64_t left_frames, int64_t right_frames);
    void validate() const;
};

// left/right pad the last axis, top/bottom the second-to-last.
struct Pad2dConfig {
    int64_t left = 0;
    int64_t right = 0;
    int64_t top = 0;
    int64_t bottom = 0;
    Pad2dConfig(int64_t left_cols, int64_t right_cols, int64_t top_rows, int64_t bottom_rows);
    void validate() const;
};

// Names the values kept in Interpolate1dConfig::mode; that field is a plain int32_t, so it can
// hold any integer, not only these two.
enum Interpolate1dMode : int32_t { kInterpolateNearest = 0, kInterpolateLinear = 1 };

struct Interpolate1dConfig {
    int64_t output_frames = 0;
    int32_t mode = kInterpolateNearest;
    Interpolate1dConfig(int64_t frames, int32_t interpolation_mode);
    void validate() const;
};

struct NearestUpsample2dConfig {
    int64_t output_height = 0;
    int64_t output_width = 0;
    NearestUpsample2dConfig(int64_t height, int64_t width);
    void validate() const;
};

// Zero padding of the frame axis of [batch, frames, features] up to target_frames.
class PaddingModule {
public:
    // Each module keeps its own copy of the config and runs validate on it once here; the static
    // build overload takes a config argument and does not pass through this constructor.
    explicit PaddingModule(PaddingConfig config) : config_(config) { config_.validate(); }
    const PaddingConfig& config() const { return config_; }
    // Forwards to the static overload with the stored config, so a module object and a direct
    // static call with an equal config build the same nodes.
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    // Static form for callers that hold only a config; ctx supplies the graph context the nodes
    // are built in.
    static LogicalTensor build(const PaddingConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input);

private:
    PaddingConfig config_;
};

// Same pattern as PaddingModule: a validated stored config, an instance build that forwards, and a
// static build that takes the config explicitly.
class ReflectPad1dModule {
public:
    explicit ReflectPad1dModule(ReflectPad1dConfig config) : config_(config) { config_.validate(); }
    const ReflectPad1dConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const ReflectPad1dConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input);

private:
    ReflectPad1dConfig config_;
};

class Pad2dModule {
public:
    explicit Pad2dModule(Pad2dConfig config) : config_(config) { config_.validate(); }
    const Pad2dConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const Pad2dConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input);

private:
    Pad2dConfig config_;
};

class Interpolate1dModule {
public:
    explicit Interpolate1dModule(Interpolate1dConfig config) : config_(config) { config_.validate(); }
    const Interpolate1dConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const Interpolate1dConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input);

private:
    Interpolate1dConfig config_;
};

class NearestUpsample2dModule {
public:
    explicit NearestUpsample2dModule(NearestUpsample2dConfig config) : config_(config) { config_.validate(); }
    const NearestUpsample2dConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const NearestUpsample2dConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input);

private:
    NearestUpsample2dConfig config_;
};

// [batch, frames, features] times a [batch, frames] I32 keep mask.
class MaskingModule {
public:
    // Static only, with no config: everything it uses comes from input and mask, so nothing is
    // validated at construction.
    static LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const LogicalTensor& mask);
};

}  // namespace engine::nn
