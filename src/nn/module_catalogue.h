// A static, read-only description of every module kind of the library: its
// name, category, input and output ports and a one-line description, for
// tools and hosts that list what the library provides. No build reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine::nn {

enum ModulePortKind : uint32_t { kActivation = 0, kParameter = 1 };

struct ModulePortDescriptor {
    const char* name;
    uint32_t kind;      // ModulePortKind
    uint32_t optional;  // 1 when the port may be left unconnected
};

struct ModuleDescriptor {
    const char* name;
    const char* category;
    const ModulePortDescriptor* inputs;
    size_t input_count;
    const ModulePortDescriptor* outputs;
    size_t output_count;
    const char* description;
};

enum class ModuleKind : int32_t {
    ReLU,
    LeakyReLU,
    Sigmoid,
    Tanh,
    Sqrt,
    GELU,
    SiLU,
    SELU,
    SwooshL,
    SwooshR,
    ELU,
    Softmax,
    GLU,
    Snake1d,
    SnakeBeta1d,
    AliasFreeActivation,
    Conv1d,
    Conv2d,
    Conv3d,
    CausalConv2d,
    SameWidthCausalConv2d,
    PixelNormCausalConv2dResBlock,
    CausalConv2dUpsample,
    DepthwiseConv2d,
    ConvTranspose1d,
    Linear,
    Add,
    MatMul,
    Mul,
    TimeMask4d,
    ResidualAdd,
    ScaledBypass,
    ReduceMean,
    ReduceSum,
    Reshape,
    Transpose,
    Slice,
    Concat,
    Repeat,
    Padding,
    ReflectPad1d,
    Pad2d,
    Interpolate1d,
    NearestUpsample2d,
    Masking,
    LayerNorm,
    RMSNorm,
    GemmaRMSNorm,
    GroupNorm,
    PixelNorm,
    BiasNorm,
    AdaptiveInstanceNorm1d,
    BatchNorm1dEval,
    BatchNorm2dEval,
    FastConv1d,
    LSTMCell,
    LSTMSequence,
    BidirectionalLSTM,
    ScaledDotProductAttention,
    FeedForward,
    FeedForwardGelu,
    GatedFeedForward,
    ConvFeedForward,
    GatedConvFeedForward,
    Embedding,
    PitchEmbed,
    EnergyEmbed,
    CodebookLookup,
    GreedyDecode,
    VADGate,
    FastPackedProjection4,
    QwenDecoderLayer,
    FastKVSetRows,
};

// The entry of a kind; by kind or by name (null for a name that is not a
// kind). Both return the same entry with static storage duration.
const ModuleDescriptor& module_descriptor(ModuleKind kind);
const ModuleDescriptor* find_module_descriptor(std::string_view name);

// Every entry, in the order of ModuleKind.
const ModuleDescriptor* module_catalogue();
size_t module_catalogue_size();

}  // namespace engine::nn
