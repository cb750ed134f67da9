/*
 * Builds LSTM computation graphs from logical tensors for three cases: a single cell step, a
 * sequence unrolled over time, and a bidirectional pair of sequences. Every path projects the
 * input with weight_ih and bias_ih through LinearModule. lstm_cell_step then adds the hidden
 * projection, splits the 4H gate columns into the input, forget, candidate and output gates, and
 * forms the next cell and hidden state. The sequence builder projects all rows at once and passes
 * each step's state into the next step. The bidirectional builder runs two sequence builds over
 * the same input and joins them along the feature axis.
 */
#include "nn/recurrent_modules.h"

#include <stdexcept>
#include <vector>

#include "nn/activation_modules.h"
#include "nn/layout_modules.h"
#include "nn/linear_modules.h"

namespace engine::nn {

// Validating in the constructor means a config with a non-positive size cannot be constructed; it
// throws std::runtime_error instead.
LSTMCellConfig::LSTMCellConfig(int64_t input, int64_t hidden) : input_size(input), hidden_size(hidden) { validate(); }

void LSTMCellConfig::validate() const {
    // Only positivity is enforced; there is no upper bound on either size.
    if (input_size <= 0 || hidden_size <= 0) {
        throw std::runtime_error("LSTMCellConfig dimensions must be positive");
    }
}

LSTMSequenceConfig::LSTMSequenceConfig(int64_t input, int64_t hidden, bool reversed)
    : input_size(input), hidden_size(hidden), reverse(reversed) {
    validate();
}

void LSTMSequenceConfig::validate() const {
    if (input_size <= 0 || hidden_size <= 0) {
        throw std::runtime_error("LSTMSequenceConfig dimensions must be positive");
    }
}

// Every tensor carries 4H gate rows. For example, H=3 and input_size=5 require weight_ih [12,5],
// weight_hh [12,3] and both biases [12].
void check_lstm_weights(const LSTMWeights& weights, int64_t input_size, int64_t hidden_size) {
    const int64_t gates = 4 * hidden_size;
    check_tensor_shape(weights.weight_ih, TensorShape{gates, input_size}, "weight_ih");
    check_tensor_shape(weights.weight_hh, TensorShape{gates, hidden_size}, "weight_hh");
    check_tensor_shape(weights.bias_ih, TensorShape{gates}, "bias_ih");
    check_tensor_shape(weights.bias_hh, TensorShape{gates}, "bias_hh");
}

LogicalTensor lstm_gate_slice(const ModuleBuildContext& ctx, const LogicalTensor& gates, int64_t hidden_size,
                              int64_t gate) {
    // Takes H columns of axis 1 starting at gate*H, so with H=3 gate 2 covers columns 6 to 8. The
    // gate index itself is not range-checked.
    return slice(ctx, gates, 1, gate * hidden_size, hidden_size);
}

namespace {

LogicalTensor project(const ModuleBuildContext& ctx, const LogicalTensor& input, int64_t in_features,
                      int64_t hidden_size, const LogicalTensor& weight, const LogicalTensor& bias) {
    // Produces [rows, 4H] with a bias. It serves both the input projection (in_features =
    // input_size) and the hidden projection (in_features = H).
    return LinearModule::build(LinearConfig(in_features, 4 * hidden_size, true), ctx, input, {weight, bias});
}

}  // namespace

LSTMState lstm_cell_step(const ModuleBuildContext& ctx, const LogicalTensor& projected_input,
                         const LogicalTensor& hidden, const LogicalTensor& cell, const LSTMWeights& weights) {
    require_ggml(ctx);
    check_tensor_rank(hidden, 2, 2, "hidden");
    const int64_t rows = hidden.shape.dims[0];
    // H comes from the hidden tensor because this function has no config, and every check below is
    // made against it.
    const int64_t H = hidden.shape.dims[1];
    check_tensor_shape(projected_input, TensorShape{rows, 4 * H}, "projected_input");
    check_tensor_shape(cell, TensorShape{rows, H}, "cell");
    check_tensor_shape(weights.weight_hh, TensorShape{4 * H, H}, "weight_hh");
    // The rank check must come first so that reading dims[1] of weight_ih is valid. That width
    // then stands in for input_size, so only the other weights' consistency with it is checked.
    check_tensor_rank(weights.weight_ih, 2, 2, "weight_ih");
    check_lstm_weights(weights, weights.weight_ih.shape.dims[1], H);

    // projected_input already carries bias_ih, and the hidden projection adds bias_hh, so each
    // bias enters exactly once.
    const LogicalTensor gates =
        AddModule::build(ctx, projected_input, project(ctx, hidden, H, H, weights.weight_hh, weights.bias_hh));
    // Gate order 0 to 3 follows the header's layout of the weight rows: input, forget, candidate
    // (tanh rather than sigmoid), output.
    const LogicalTensor i = SigmoidModule::build(ctx, lstm_gate_slice(ctx, gates, H, 0));
    const LogicalTensor f = SigmoidModule::build(ctx, lstm_gate_slice(ctx, gates, H, 1));
    const LogicalTensor g = TanhModule::build(ctx, lstm_gate_slice(ctx, gates, H, 2));
    const LogicalTensor o = SigmoidModule::build(ctx, lstm_gate_slice(ctx, gates, H, 3));
    // Elementwise: cell' = f*cell + i*g.
    const LogicalTensor new_cell = AddModule::build(ctx, MulModule::build(ctx, f, cell), MulModule::build(ctx, i, g));
    // Elementwise: hidden' = o*tanh(cell').
    const LogicalTensor new_hidden = MulModule::build(ctx, o, TanhModule::build(ctx, new_cell));
    return {new_hidden, new_cell};
}

LSTMState LSTMCellModule::build(const LSTMCellConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                                const LogicalTensor& hidden, const LogicalTensor& cell, const LSTMWeights& weights) {
    require_ggml(ctx);
    config.validate();
    // The rank is checked before dims[0] is read as the batch size.
    check_tensor_rank(input, 2, 2, "input");
    const int64_t batch = input.shape.dims[0];
    const int64_t H = config.hidden_size;
    check_tensor_shape(hidden, TensorShape{batch, H}, "hidden");
    check_tensor_shape(cell, TensorShape{batch, H}, "cell");
    check_tensor_shape(input, TensorShape{batch, config.input_size}, "input");
    check_lstm_weights(weights, config.input_size, H);
    // Only the input projection happens here; lstm_cell_step adds the hidden projection.
    const LogicalTensor projected = project(ctx, input, config.input_size, H, weights.weight_ih, weights.bias_ih);
    return lstm_cell_step(ctx, projected, hidden, cell, weights);
}

LSTMSequenceResult LSTMSequenceModule::build(const LSTMSequenceConfig& config, const ModuleBuildContext& ctx,
                                             const LogicalTensor& input, const LogicalTensor& initial_hidden,
                                             const LogicalTensor& initial_cell, const LSTMWeights& weights) {
    require_ggml(ctx);
    config.validate();
    const int64_t H = config.hidden_size;
    check_tensor_rank(input, 2, 2, "input");
    // The rows of the input are time steps.
    const int64_t time = input.shape.dims[0];
    check_tensor_shape(input, TensorShape{time, config.input_size}, "input");
    // The initial state must be a single row, so each step processes one [1, input_size] row.
    check_tensor_shape(initial_hidden, TensorShape{1, H}, "initial_hidden");
    check_tensor_shape(initial_cell, TensorShape{1, H}, "initial_cell");
    check_lstm_weights(weights, config.input_size, H);

    // All input rows are projected with one matrix product before the recurrence.
    const LogicalTensor projected = project(ctx, input, config.input_size, H, weights.weight_ih, weights.bias_ih);
    // Outputs are indexed by t rather than step, so a reversed pass still stores each hidden state
    // at its input's time position.
    std::vector<LogicalTensor> outputs(static_cast<size_t>(time));
    LSTMState state{initial_hidden, initial_cell};
    for (int64_t step = 0; step < time; ++step) {
        // With time=4 and reverse set, t runs 3, 2, 1, 0.
        const int64_t t = config.reverse ? time - 1 - step : step;
        // Row t of the projection, [1, 4H], matches the [1, H] state shapes.
        state = lstm_cell_step(ctx, slice(ctx, projected, 0, t, 1), state.hidden, state.cell, weights);
        outputs[static_cast<size_t>(t)] = state.hidden;
    }
    // Concatenating along axis 0 in t order yields [time, H] whatever the direction.
    LogicalTensor sequence = outputs[0];
    for (int64_t t = 1; t < time; ++t) {
        sequence = concat(ctx, sequence, outputs[static_cast<size_t>(t)], 0);
    }
    // The final state is the one after the last processed step, which for a reversed pass is t=0.
    return {sequence, state.hidden, state.cell};
}

BidirectionalLSTMResult BidirectionalLSTMModule::build(const LSTMSequenceConfig& config, const ModuleBuildContext& ctx,
                                                       const LogicalTensor& input, const LSTMState& initial_forward,
                                                       const LSTMState& initial_reverse, const LSTMWeights& forward,
                                                       const LSTMWeights& reverse) {
    // The copies override the reverse flag, so the caller's config.reverse has no effect here.
    LSTMSequenceConfig forward_config = config;
    forward_config.reverse = false;
    LSTMSequenceConfig reverse_config = config;
    reverse_config.reverse = true;
    const LSTMSequenceResult f =
        LSTMSequenceModule::build(forward_config, ctx, input, initial_forward.hidden, initial_forward.cell, forward);
    const LSTMSequenceResult r =
        LSTMSequenceModule::build(reverse_config, ctx, input, initial_reverse.hidden, initial_reverse.cell, reverse);
    // Joining along axis 1 gives [time, 2H] with the forward columns first. Row t of both halves
    // refers to the same input row.
    return {concat(ctx, f.sequence, r.sequence, 1), f.hidden, f.cell, r.hidden, r.cell};
}

}  // namespace engine::nn
