/*
 * Builds the constant table behind the catalogue functions: one ModuleDescriptor per ModuleKind,
 * each pointing at static arrays of port descriptors. The port arrays come first, under names of
 * the form k<Kind>Inputs and k<Kind>Outputs. A local macro then joins each kind's name, category,
 * both arrays with their element counts, and a description into one entry. Lookups by kind index
 * the table directly, so its entry order must follow ModuleKind's enumerator order; lookups by
 * name scan it instead. All of it is constexpr with static storage, so returned pointers and
 * references stay valid for the life of the program.
 */
#include "nn/module_catalogue.h"

#include <iterator>
#include <stdexcept>

namespace engine::nn {

namespace {

// Ports shared by the one-input and one-output kinds.
constexpr ModulePortDescriptor kInputPort[] = {{"input", kActivation, 0}};
// Shared single-output array. Every kind whose only result is one activation aliases it instead of
// declaring its own, so the port name "output" is spelled once.
constexpr ModulePortDescriptor kOutputPort[] = {{"output", kActivation, 0}};

// Each alias is a reference to the shared array, not a pointer, so it keeps the array type and
// std::size in the entry macro still yields 1. A kind that needs different ports replaces its
// alias with its own array under the same name.
constexpr const auto& kReLUInputs = kInputPort;
constexpr const auto& kReLUOutputs = kOutputPort;
constexpr const auto& kLeakyReLUInputs = kInputPort;
constexpr const auto& kLeakyReLUOutputs = kOutputPort;
constexpr const auto& kSigmoidInputs = kInputPort;
constexpr const auto& kSigmoidOutputs = kOutputPort;
constexpr const auto& kTanhInputs = kInputPort;
constexpr const auto& kTanhOutputs = kOutputPort;
constexpr const auto& kSqrtInputs = kInputPort;
constexpr const auto& kSqrtOutputs = kOutputPort;
constexpr const auto& kGELUInputs = kInputPort;
constexpr const auto& kGELUOutputs = kOutputPort;
constexpr const auto& kSiLUInputs = kInputPort;
constexpr const auto& kSiLUOutputs = kOutputPort;
constexpr const auto& kSELUInputs = kInputPort;
constexpr const auto& kSELUOutputs = kOutputPort;
constexpr const auto& kSwooshLInputs = kInputPort;
constexpr const auto& kSwooshLOutputs = kOutputPort;
constexpr const auto& kSwooshRInputs = kInputPort;
constexpr const auto& kSwooshROutputs = kOutputPort;
constexpr const auto& kELUInputs = kInputPort;
constexpr const auto& kELUOutputs = kOutputPort;
constexpr const auto& kSoftmaxInputs = kInputPort;
constexpr const auto& kSoftmaxOutputs = kOutputPort;
constexpr const auto& kGLUInputs = kInputPort;
constexpr const auto& kGLUOutputs = kOutputPort;
// Snake1d takes the activation plus a per-channel alpha parameter. Both are required (third field
// 0), so the entry's input count is 2.
constexpr ModulePortDescriptor kSnake1dInputs[] = {{"input", kActivation, 0}, {"alpha", kParameter, 0}};
constexpr const auto& kSnake1dOutputs = kOutputPort;
// Three required inputs: the activation, then the alpha and beta parameters. The order here is the
// order in which tools see the ports listed.
constexpr ModulePortDescriptor kSnakeBeta1dInputs[] = {
    {"input", kActivation, 0}, {"alpha", kParameter, 0}, {"beta", kParameter, 0}};
constexpr const auto& kSnakeBeta1dOutputs = kOutputPort;
// Six required inputs: the activation and five parameters, namely alpha, inv_beta and the three
// filters named by the ports.
constexpr ModulePortDescriptor kAliasFreeActivationInputs[] = {
    {"input", kActivation, 0},         {"alpha", kParameter, 0},         {"inv_beta", kParameter, 0},
    {"up_filter_even", kParameter, 0}, {"up_filter_odd", kParameter, 0}, {"down_filter", kParameter, 0}};
constexpr const auto& kAliasFreeActivationOutputs = kOutputPort;
// Third field 1 marks bias as the only optional port, so a host may leave it unconnected while
// input and weight must be wired. The other convolution kinds below repeat this three-port
// pattern.
constexpr ModulePortDescriptor kConv1dInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 0}, {"bias", kParameter, 1}};
constexpr const auto& kConv1dOutputs = kOutputPort;
constexpr ModulePortDescriptor kConv2dInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 0}, {"bias", kParameter, 1}};
constexpr const auto& kConv2dOutputs = kOutputPort;
constexpr ModulePortDescriptor kConv3dInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 0}, {"bias", kParameter, 1}};
constexpr const auto& kConv3dOutputs = kOutputPort;
constexpr ModulePortDescriptor kCausalConv2dInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 0}, {"bias", kParameter, 1}};
constexpr const auto& kCausalConv2dOutputs = kOutputPort;
constexpr ModulePortDescriptor kSameWidthCausalConv2dInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 0}, {"bias", kParameter, 1}};
constexpr const auto& kSameWidthCausalConv2dOutputs = kOutputPort;
// Seven inputs in all. The two shortcut ports are the only optional ones; the weight and bias of
// both conv1 and conv2 are required.
constexpr ModulePortDescriptor kPixelNormCausalConv2dResBlockInputs[] = {
    {"input", kActivation, 0},       {"conv1.weight", kParameter, 0}, {"conv1.bias", kParameter, 0},
    {"conv2.weight", kParameter, 0}, {"conv2.bias", kParameter, 0},   {"shortcut.weight", kParameter, 1},
    {"shortcut.bias", kParameter, 1}};
constexpr const auto& kPixelNormCausalConv2dResBlockOutputs = kOutputPort;
constexpr ModulePortDescriptor kCausalConv2dUpsampleInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 0}, {"bias", kParameter, 1}};
constexpr const auto& kCausalConv2dUpsampleOutputs = kOutputPort;
constexpr ModulePortDescriptor kDepthwiseConv2dInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 0}, {"bias", kParameter, 1}};
constexpr const auto& kDepthwiseConv2dOutputs = kOutputPort;
constexpr ModulePortDescriptor kConvTranspose1dInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 0}, {"bias", kParameter, 1}};
constexpr const auto& kConvTranspose1dOutputs = kOutputPort;
constexpr ModulePortDescriptor kLinearInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 0}, {"bias", kParameter, 1}};
constexpr const auto& kLinearOutputs = kOutputPort;
// Binary kinds name their two activations lhs and rhs. Add, MatMul, Mul and Concat use this
// naming, but each keeps its own array.
constexpr ModulePortDescriptor kAddInputs[] = {{"lhs", kActivation, 0}, {"rhs", kActivation, 0}};
constexpr const auto& kAddOutputs = kOutputPort;
constexpr ModulePortDescriptor kMatMulInputs[] = {{"lhs", kActivation, 0}, {"rhs", kActivation, 0}};
constexpr const auto& kMatMulOutputs = kOutputPort;
constexpr ModulePortDescriptor kMulInputs[] = {{"lhs", kActivation, 0}, {"rhs", kActivation, 0}};
constexpr const auto& kMulOutputs = kOutputPort;
// The mask is declared as an activation port, the same kind as the input, rather than as a
// parameter.
constexpr ModulePortDescriptor kTimeMask4dInputs[] = {{"input", kActivation, 0}, {"mask", kActivation, 0}};
constexpr const auto& kTimeMask4dOutputs = kOutputPort;
constexpr ModulePortDescriptor kResidualAddInputs[] = {{"input", kActivation, 0}, {"residual", kActivation, 0}};
constexpr const auto& kResidualAddOutputs = kOutputPort;
// Two activations and one required parameter; the description string in this kind's entry gives
// the formula these three ports feed.
constexpr ModulePortDescriptor kScaledBypassInputs[] = {
    {"original", kActivation, 0}, {"transformed", kActivation, 0}, {"channel_scale", kParameter, 0}};
constexpr const auto& kScaledBypassOutputs = kOutputPort;
constexpr const auto& kReduceMeanInputs = kInputPort;
constexpr const auto& kReduceMeanOutputs = kOutputPort;
constexpr const auto& kReduceSumInputs = kInputPort;
constexpr const auto& kReduceSumOutputs = kOutputPort;
constexpr const auto& kReshapeInputs = kInputPort;
constexpr const auto& kReshapeOutputs = kOutputPort;
constexpr const auto& kTransposeInputs = kInputPort;
constexpr const auto& kTransposeOutputs = kOutputPort;
constexpr const auto& kSliceInputs = kInputPort;
constexpr const auto& kSliceOutputs = kOutputPort;
constexpr ModulePortDescriptor kConcatInputs[] = {{"lhs", kActivation, 0}, {"rhs", kActivation, 0}};
constexpr const auto& kConcatOutputs = kOutputPort;
constexpr const auto& kRepeatInputs = kInputPort;
constexpr const auto& kRepeatOutputs = kOutputPort;
constexpr const auto& kPaddingInputs = kInputPort;
constexpr const auto& kPaddingOutputs = kOutputPort;
constexpr const auto& kReflectPad1dInputs = kInputPort;
constexpr const auto& kReflectPad1dOutputs = kOutputPort;
constexpr const auto& kPad2dInputs = kInputPort;
constexpr const auto& kPad2dOutputs = kOutputPort;
constexpr const auto& kInterpolate1dInputs = kInputPort;
constexpr const auto& kInterpolate1dOutputs = kOutputPort;
constexpr const auto& kNearestUpsample2dInputs = kInputPort;
constexpr const auto& kNearestUpsample2dOutputs = kOutputPort;
constexpr ModulePortDescriptor kMaskingInputs[] = {{"input", kActivation, 0}, {"mask", kActivation, 0}};
constexpr const auto& kMaskingOutputs = kOutputPort;
// Both weight and bias are marked optional here, so only the input must be connected. RMSNorm,
// GemmaRMSNorm and GroupNorm list the same three ports.
constexpr ModulePortDescriptor kLayerNormInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 1}, {"bias", kParameter, 1}};
constexpr const auto& kLayerNormOutputs = kOutputPort;
constexpr ModulePortDescriptor kRMSNormInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 1}, {"bias", kParameter, 1}};
constexpr const auto& kRMSNormOutputs = kOutputPort;
constexpr ModulePortDescriptor kGemmaRMSNormInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 1}, {"bias", kParameter, 1}};
constexpr const auto& kGemmaRMSNormOutputs = kOutputPort;
constexpr ModulePortDescriptor kGroupNormInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 1}, {"bias", kParameter, 1}};
constexpr const auto& kGroupNormOutputs = kOutputPort;
constexpr const auto& kPixelNormInputs = kInputPort;
constexpr const auto& kPixelNormOutputs = kOutputPort;
// Besides the input, BiasNorm lists a single required bias parameter.
constexpr ModulePortDescriptor kBiasNormInputs[] = {{"input", kActivation, 0}, {"bias", kParameter, 0}};
constexpr const auto& kBiasNormOutputs = kOutputPort;
constexpr ModulePortDescriptor kAdaptiveInstanceNorm1dInputs[] = {
    {"input", kActivation, 0}, {"gamma", kParameter, 0}, {"beta", kParameter, 0}};
constexpr const auto& kAdaptiveInstanceNorm1dOutputs = kOutputPort;
// Eval-mode batch norm requires a scale but marks bias optional; the 2-D variant below has the
// same ports.
constexpr ModulePortDescriptor kBatchNorm1dEvalInputs[] = {
    {"input", kActivation, 0}, {"scale", kParameter, 0}, {"bias", kParameter, 1}};
constexpr const auto& kBatchNorm1dEvalOutputs = kOutputPort;
constexpr ModulePortDescriptor kBatchNorm2dEvalInputs[] = {
    {"input", kActivation, 0}, {"scale", kParameter, 0}, {"bias", kParameter, 1}};
constexpr const auto& kBatchNorm2dEvalOutputs = kOutputPort;
constexpr ModulePortDescriptor kFastConv1dInputs[] = {
    {"input", kActivation, 0}, {"weight", kParameter, 0}, {"bias", kParameter, 1}};
constexpr const auto& kFastConv1dOutputs = kOutputPort;
// The cell's previous hidden and cell states are activations next to the input. The two weights
// and two biases are required parameters, for seven ports in all.
constexpr ModulePortDescriptor kLSTMCellInputs[] = {
    {"input", kActivation, 0},    {"hidden", kActivation, 0}, {"cell", kActivation, 0},  {"weight_ih", kParameter, 0},
    {"weight_hh", kParameter, 0}, {"bias_ih", kParameter, 0}, {"bias_hh", kParameter, 0}};
// Two outputs, so this kind cannot reuse the shared single-output array; std::size in the macro
// makes its output_count 2.
constexpr ModulePortDescriptor kLSTMCellOutputs[] = {{"hidden", kActivation, 0}, {"cell", kActivation, 0}};
// The sequence form renames the starting states to initial_hidden and initial_cell; its other
// ports mirror the cell's.
constexpr ModulePortDescriptor kLSTMSequenceInputs[] = {
    {"input", kActivation, 0},    {"initial_hidden", kActivation, 0}, {"initial_cell", kActivation, 0},
    {"weight_ih", kParameter, 0}, {"weight_hh", kParameter, 0},       {"bias_ih", kParameter, 0},
    {"bias_hh", kParameter, 0}};
// Three outputs: the whole sequence plus the final hidden and cell states.
constexpr ModulePortDescriptor kLSTMSequenceOutputs[] = {
    {"sequence", kActivation, 0}, {"hidden", kActivation, 0}, {"cell", kActivation, 0}};
// Thirteen inputs: the input, an initial hidden and cell state for each direction, and a separate
// set of two weights and two biases for the forward and for the reverse pass.
constexpr ModulePortDescriptor kBidirectionalLSTMInputs[] = {{"input", kActivation, 0},
                                                             {"initial_forward_hidden", kActivation, 0},
                                                             {"initial_forward_cell", kActivation, 0},
                                                             {"initial_reverse_hidden", kActivation, 0},
                                                             {"initial_reverse_cell", kActivation, 0},
                                                             {"forward_weight_ih", kParameter, 0},
                                                             {"forward_weight_hh", kParameter, 0},
                                                             {"forward_bias_ih", kParameter, 0},
                                                             {"forward_bias_hh", kParameter, 0},
                                                             {"reverse_weight_ih", kParameter, 0},
                                                             {"reverse_weight_hh", kParameter, 0},
                                                             {"reverse_bias_ih", kParameter, 0},
                                                             {"reverse_bias_hh", kParameter, 0}};
// Five outputs: the combined sequence, then the final hidden and cell state of each direction.
constexpr ModulePortDescriptor kBidirectionalLSTMOutputs[] = {{"sequence", kActivation, 0},
                                                              {"forward_hidden", kActivation, 0},
                                                              {"forward_cell", kActivation, 0},
                                                              {"reverse_hidden", kActivation, 0},
                                                              {"reverse_cell", kActivation, 0}};
// Queries, keys and values arrive already split into heads, as three required activations.
constexpr ModulePortDescriptor kScaledDotProductAttentionInputs[] = {
    {"q_heads", kActivation, 0}, {"k_heads", kActivation, 0}, {"v_heads", kActivation, 0}};
// The single output is named context rather than output, so it needs its own array.
constexpr ModulePortDescriptor kScaledDotProductAttentionOutputs[] = {{"context", kActivation, 0}};
constexpr const auto& kFeedForwardInputs = kInputPort;
constexpr const auto& kFeedForwardOutputs = kOutputPort;
constexpr const auto& kFeedForwardGeluInputs = kInputPort;
constexpr const auto& kFeedForwardGeluOutputs = kOutputPort;
constexpr const auto& kGatedFeedForwardInputs = kInputPort;
constexpr const auto& kGatedFeedForwardOutputs = kOutputPort;
constexpr const auto& kConvFeedForwardInputs = kInputPort;
constexpr const auto& kConvFeedForwardOutputs = kOutputPort;
constexpr const auto& kGatedConvFeedForwardInputs = kInputPort;
constexpr const auto& kGatedConvFeedForwardOutputs = kOutputPort;
// The four lookup kinds list the same two ports: the indices as an activation and the table as a
// required weight parameter.
constexpr ModulePortDescriptor kEmbeddingInputs[] = {{"indices", kActivation, 0}, {"weight", kParameter, 0}};
constexpr const auto& kEmbeddingOutputs = kOutputPort;
constexpr ModulePortDescriptor kPitchEmbedInputs[] = {{"indices", kActivation, 0}, {"weight", kParameter, 0}};
constexpr const auto& kPitchEmbedOutputs = kOutputPort;
constexpr ModulePortDescriptor kEnergyEmbedInputs[] = {{"indices", kActivation, 0}, {"weight", kParameter, 0}};
constexpr const auto& kEnergyEmbedOutputs = kOutputPort;
constexpr ModulePortDescriptor kCodebookLookupInputs[] = {{"indices", kActivation, 0}, {"weight", kParameter, 0}};
constexpr const auto& kCodebookLookupOutputs = kOutputPort;
constexpr const auto& kGreedyDecodeInputs = kInputPort;
constexpr const auto& kGreedyDecodeOutputs = kOutputPort;
constexpr const auto& kVADGateInputs = kInputPort;
constexpr const auto& kVADGateOutputs = kOutputPort;
// Two required ports; unlike Linear there is no bias port.
constexpr ModulePortDescriptor kFastPackedProjection4Inputs[] = {{"input", kActivation, 0}, {"weight", kParameter, 0}};
constexpr const auto& kFastPackedProjection4Outputs = kOutputPort;
constexpr const auto& kQwenDecoderLayerInputs = kInputPort;
constexpr const auto& kQwenDecoderLayerOutputs = kOutputPort;
// Three activations and no parameters: the cache tensor, the rows to write and the index to write
// them at.
constexpr ModulePortDescriptor kFastKVSetRowsInputs[] = {
    {"cache", kActivation, 0}, {"row", kActivation, 0}, {"row_index", kActivation, 0}};
constexpr const auto& kFastKVSetRowsOutputs = kOutputPort;

// Expands to one brace-initialised ModuleDescriptor. #Name turns the bare kind identifier into the
// name string that find_module_descriptor compares against, and token pasting selects the matching
// port arrays. An entry added without declaring both k<Name>Inputs and k<Name>Outputs therefore
// fails to compile.
#define KORVEL_ENTRY(Name, category, description)                                                                    \
    {                                                                                                                \
#Name, category, k##Name##Inputs, std::size(k##Name##Inputs), k##Name##Outputs, std::size(k##Name##Outputs), \
            description                                                                                              \
    }

// An entry's position equals the numeric value of its ModuleKind: ReLU is entry 0, LayerNorm entry
// 45 and FastKVSetRows entry 72 of 73. Inserting or reordering an entry without the same change to
// the enum makes module_descriptor return another kind's data.
constexpr ModuleDescriptor kCatalogue[] = {
    KORVEL_ENTRY(ReLU, "nn.activation", "Applies rectified linear activation elementwise."),
    KORVEL_ENTRY(LeakyReLU, "nn.activation", "Applies leaky rectified linear activation elementwise."),
    KORVEL_ENTRY(Sigmoid, "nn.activation", "Applies sigmoid activation elementwise."),
    KORVEL_ENTRY(Tanh, "nn.activation", "Applies tanh activation elementwise."),
    KORVEL_ENTRY(Sqrt, "nn.activation", "Applies square root elementwise."),
    KORVEL_ENTRY(GELU, "nn.activation", "Applies GELU activation elementwise."),
    KORVEL_ENTRY(SiLU, "nn.activation", "Applies SiLU activation elementwise."),
    KORVEL_ENTRY(SELU, "nn.activation", "Applies SELU activation elementwise."),
    KORVEL_ENTRY(SwooshL, "nn.activation", "Applies Zipformer SwooshL activation elementwise."),
    KORVEL_ENTRY(SwooshR, "nn.activation", "Applies Zipformer SwooshR activation elementwise."),
    KORVEL_ENTRY(ELU, "nn.activation", "Applies ELU activation elementwise."),
    KORVEL_ENTRY(Softmax, "nn.activation", "Applies softmax over the last physical dimension."),
    KORVEL_ENTRY(GLU, "nn.activation", "Splits the last dimension in half and applies sigmoid gating."),
    KORVEL_ENTRY(Snake1d, "nn.activation",
                 "Applies Snake activation over channel-time tensors using per-channel alpha."),
    KORVEL_ENTRY(SnakeBeta1d, "nn.activation",
                 "Applies SnakeBeta activation over channel-time tensors using per-channel alpha and beta."),
    KORVEL_ENTRY(AliasFreeActivation, "nn.activation",
                 "Applies filtered upsample, nonlinear activation, and filtered downsample to channel-time tensors."),
    KORVEL_ENTRY(Conv1d, "nn.conv", "Applies a 1D convolution to channel-first inputs [batch, channels, frames]."),
    KORVEL_ENTRY(Conv2d, "nn.conv",
                 "Applies a 2D convolution to channel-first inputs [batch, channels, height, width]."),
    KORVEL_ENTRY(
        Conv3d, "nn.conv",
        "Applies a 3D convolution to ggml-flattened channel-first inputs [batch * channels, depth, height, width]."),
    KORVEL_ENTRY(CausalConv2d, "nn.conv", "Applies explicit asymmetric 2D padding followed by Conv2d."),
    KORVEL_ENTRY(SameWidthCausalConv2d, "nn.conv",
                 "Applies causal-height and same-width 2D padding followed by Conv2d."),
    KORVEL_ENTRY(PixelNormCausalConv2dResBlock, "nn.conv", "Applies a PixelNorm/Silu causal Conv2d residual block."),
    KORVEL_ENTRY(CausalConv2dUpsample, "nn.conv",
                 "Applies nearest 2D upsampling followed by causal Conv2d and temporal crop."),
    KORVEL_ENTRY(DepthwiseConv2d, "nn.conv",
                 "Applies a depthwise 2D convolution to channel-first inputs [batch, channels, height, width]."),
    KORVEL_ENTRY(ConvTranspose1d, "nn.conv",
                 "Applies a 1D transposed convolution to channel-first inputs [batch, channels, frames]."),
    KORVEL_ENTRY(Linear, "nn.primitive", "Applies an affine projection over the last logical dimension."),
    KORVEL_ENTRY(Add, "tensor.primitive", "Elementwise addition for tensors with the same logical shape."),
    KORVEL_ENTRY(
        MatMul, "tensor.primitive",
        "Performs batched matrix multiplication with logical shapes [..., M, K] x [..., K, N] -> [..., M, N]."),
    KORVEL_ENTRY(Mul, "tensor.primitive", "Elementwise multiplication for tensors with the same logical shape."),
    KORVEL_ENTRY(TimeMask4d, "tensor.mask",
                 "Applies a [batch, time] keep mask to a [batch, channels, time, features] tensor."),
    KORVEL_ENTRY(ResidualAdd, "nn.primitive", "Adds a residual tensor to the main input."),
    KORVEL_ENTRY(ScaledBypass, "nn.primitive",
                 "Applies scaled residual bypass: original + (transformed - original) * channel_scale."),
    KORVEL_ENTRY(ReduceMean, "tensor.primitive", "Reduces one logical axis by averaging values."),
    KORVEL_ENTRY(ReduceSum, "tensor.primitive", "Reduces one logical axis by summing values."),
    KORVEL_ENTRY(Reshape, "tensor.layout",
                 "Reinterprets a tensor with a different logical shape but the same number of elements."),
    KORVEL_ENTRY(Transpose, "tensor.layout", "Permutes logical tensor axes without changing values."),
    KORVEL_ENTRY(Slice, "tensor.layout", "Extracts a contiguous range along a logical axis."),
    KORVEL_ENTRY(Concat, "tensor.layout", "Concatenates two tensors along a logical axis."),
    KORVEL_ENTRY(Repeat, "tensor.layout", "Repeats a tensor into a larger target shape."),
    KORVEL_ENTRY(Padding, "tensor.layout", "Pads the frame axis with zeros up to a fixed target length."),
    KORVEL_ENTRY(ReflectPad1d, "tensor.layout", "Pads the last logical axis using reflected boundary values."),
    KORVEL_ENTRY(Pad2d, "tensor.layout",
                 "Applies asymmetric zero padding to the last two logical axes of a 4-D tensor."),
    KORVEL_ENTRY(Interpolate1d, "tensor.layout",
                 "Interpolates the last logical axis of channel-first tensors to a fixed frame count."),
    KORVEL_ENTRY(NearestUpsample2d, "tensor.layout",
                 "Upsamples the last two logical axes of a 4-D tensor with nearest-neighbor interpolation."),
    KORVEL_ENTRY(Masking, "tensor.layout", "Applies a frame mask to zero out inactive time steps."),
    KORVEL_ENTRY(LayerNorm, "nn.normalization", "Applies layer normalization over the last logical dimension."),
    KORVEL_ENTRY(RMSNorm, "nn.normalization", "Applies RMS normalization over the last logical dimension."),
    KORVEL_ENTRY(GemmaRMSNorm, "nn.normalization",
                 "Applies Gemma RMS normalization over the last logical dimension using x * (1 + weight)."),
    KORVEL_ENTRY(GroupNorm, "nn.normalization",
                 "Applies group normalization over channel-first rank-3 or rank-4 tensors."),
    KORVEL_ENTRY(PixelNorm, "nn.normalization", "Normalizes an input by RMS energy along one logical axis."),
    KORVEL_ENTRY(BiasNorm, "nn.normalization",
                 "Applies Zipformer BiasNorm using bias-centered variance and the original input numerator."),
    KORVEL_ENTRY(
        AdaptiveInstanceNorm1d, "nn.normalization",
        "Applies instance normalization over the last logical dimension and then per-channel affine modulation."),
    KORVEL_ENTRY(BatchNorm1dEval, "nn.normalization",
                 "Applies precomputed 1D batch-normalization eval scale and bias to channel-first tensors."),
    KORVEL_ENTRY(
        BatchNorm2dEval, "nn.normalization",
        "Applies precomputed 2D batch-normalization eval scale and bias to [batch, channels, height, width] tensors."),
    KORVEL_ENTRY(
        FastConv1d, "nn.conv.fast",
        "Applies an explicit opt-in optimized 1D convolution to channel-first inputs [batch, channels, frames]."),
    KORVEL_ENTRY(LSTMCell, "nn.recurrent", "Applies a single LSTM cell update over [batch, features] inputs."),
    KORVEL_ENTRY(LSTMSequence, "nn.recurrent", "Applies an LSTM over a full [time, features] sequence."),
    KORVEL_ENTRY(
        BidirectionalLSTM, "nn.recurrent",
        "Applies forward and reverse LSTM passes over a full [time, features] sequence and concatenates outputs."),
    KORVEL_ENTRY(ScaledDotProductAttention, "nn.attention",
                 "Applies scaled dot-product attention from pre-split [batch, heads, steps, dim] Q/K/V tensors and "
                 "returns [batch, steps, heads, dim]."),
    KORVEL_ENTRY(FeedForward, "nn.block", "Applies a two-layer MLP block with GELU activation."),
    KORVEL_ENTRY(FeedForwardGelu, "nn.block", "Applies a two-layer MLP block with tanh-approximated GELU activation."),
    KORVEL_ENTRY(GatedFeedForward, "nn.block",
                 "Applies a gated feed-forward block using gate, up, and down projections."),
    KORVEL_ENTRY(ConvFeedForward, "nn.block",
                 "Applies a convolutional feed-forward block to [batch, frames, hidden] inputs."),
    KORVEL_ENTRY(GatedConvFeedForward, "nn.block",
                 "Applies a gated convolutional feed-forward block to [batch, frames, hidden] inputs."),
    KORVEL_ENTRY(Embedding, "nn.lookup", "Looks up token or frame ids in an embedding table."),
    KORVEL_ENTRY(PitchEmbed, "nn.lookup", "Looks up per-frame pitch bins in an embedding table."),
    KORVEL_ENTRY(EnergyEmbed, "nn.lookup", "Looks up per-frame energy bins in an embedding table."),
    KORVEL_ENTRY(CodebookLookup, "nn.lookup", "Looks up vector-quantizer codebook entries from discrete indices."),
    KORVEL_ENTRY(GreedyDecode, "sampling.decode", "Takes argmax over the vocabulary axis for each decoding step."),
    KORVEL_ENTRY(VADGate, "sampling.gating", "Thresholds frame energy into a binary speech mask."),
    KORVEL_ENTRY(FastPackedProjection4, "tensor.optimization", "Applies an optimized 4-way packed linear projection."),
    KORVEL_ENTRY(QwenDecoderLayer, "nn.block",
                 "Qwen-style decoder block with grouped-query attention, RoPE, q/k RMSNorm, and SwiGLU MLP."),
    KORVEL_ENTRY(FastKVSetRows, "tensor.optimization",
                 "Appends one or more flattened KV rows into a cache tensor using ggml_set_rows."),
};

#undef KORVEL_ENTRY

}  // namespace

// Returns a kind's entry by direct indexing, with no search; the reference points into the static
// table.
const ModuleDescriptor& module_descriptor(ModuleKind kind) {
    // A negative kind converts to a very large size_t, so it fails the range check below just like
    // a value past the end, such as static_cast<ModuleKind>(73).
    const auto index = static_cast<size_t>(kind);
    if (index >= std::size(kCatalogue)) {
        throw std::out_of_range("unknown module kind");
    }
    return kCatalogue[index];
}

// Linear, case-sensitive scan over the stringified enumerator names, so "LayerNorm" matches but
// "layernorm" or a category string does not. No entry has an empty name, so an empty view returns
// null.
const ModuleDescriptor* find_module_descriptor(std::string_view name) {
    for (const ModuleDescriptor& entry : kCatalogue) {
        // Returns at the first match; names come from distinct enumerators, so at most one entry
        // can match.
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

// Pointer to entry 0. Callers pair it with module_catalogue_size() to walk every entry in
// ModuleKind order.
const ModuleDescriptor* module_catalogue() { return kCatalogue; }

// Entry count, fixed at compile time from the array length: 73 here.
size_t module_catalogue_size() { return std::size(kCatalogue); }

}  // namespace engine::nn
