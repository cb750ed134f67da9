// LSTM cell, unrolled LSTM sequence and bidirectional LSTM.
#pragma once

#include <cstdint>

#include "nn/logical_tensor.h"

namespace engine::nn {

struct LSTMCellConfig {
    int64_t input_size = 0;
    int64_t hidden_size = 0;
    LSTMCellConfig(int64_t input, int64_t hidden);
    void validate() const;
};

struct LSTMSequenceConfig {
    int64_t input_size = 0;
    int64_t hidden_size = 0;
    bool reverse = false;
    LSTMSequenceConfig(int64_t input, int64_t hidden, bool reversed = false);
    void validate() const;
};

// One direction; gate blocks of 4H rows in the order input, forget, cell candidate, output.
struct LSTMWeights {
    LogicalTensor weight_ih;  // [4H, input_size]
    LogicalTensor weight_hh;  // [4H, H]
    LogicalTensor bias_ih;    // [4H]
    LogicalTensor bias_hh;    // [4H]
};

struct LSTMState {
    LogicalTensor hidden;
    LogicalTensor cell;
};

struct LSTMSequenceResult {
    LogicalTensor sequence;  // [time, H]
    LogicalTensor hidden;    // [1, H]
    LogicalTensor cell;      // [1, H]
};

struct BidirectionalLSTMResult {
    LogicalTensor sequence;  // [time, 2H], forward first
    LogicalTensor forward_hidden;
    LogicalTensor forward_cell;
    LogicalTensor reverse_hidden;
    LogicalTensor reverse_cell;
};

// Gate arithmetic of one step: projected input [rows, 4H] plus the hidden projection.
LSTMState lstm_cell_step(const ModuleBuildContext& ctx, const LogicalTensor& projected_input,
                         const LogicalTensor& hidden, const LogicalTensor& cell, const LSTMWeights& weights);

// Gate k (H wide) of a [rows, 4H] tensor.
LogicalTensor lstm_gate_slice(const ModuleBuildContext& ctx, const LogicalTensor& gates, int64_t hidden_size,
                              int64_t gate);

// Shape checks of one direction's weights.
void check_lstm_weights(const LSTMWeights& weights, int64_t input_size, int64_t hidden_size);

class LSTMCellModule {
public:
    explicit LSTMCellModule(LSTMCellConfig config) : config_(config) { config_.validate(); }
    const LSTMCellConfig& config() const { return config_; }
    // input [batch, input_size], hidden and cell [batch, H].
    LSTMState build(const ModuleBuildContext& ctx, const LogicalTensor& input, const LogicalTensor& hidden,
                    const LogicalTensor& cell, const LSTMWeights& weights) const {
        return build(config_, ctx, input, hidden, cell, weights);
    }
    static LSTMState build(const LSTMCellConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                           const LogicalTensor& hidden, const LogicalTensor& cell, const LSTMWeights& weights);

private:
    LSTMCellConfig config_;
};

class LSTMSequenceModule {
public:
    explicit LSTMSequenceModule(LSTMSequenceConfig config) : config_(config) { config_.validate(); }
    const LSTMSequenceConfig& config() const { return config_; }
    // input [time, input_size], initial hidden and cell [1, H].
    LSTMSequenceResult build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                             const LogicalTensor& initial_hidden, const LogicalTensor& initial_cell,
                             const LSTMWeights& weights) const {
        return build(config_, ctx, input, initial_hidden, initial_cell, weights);
    }
    static LSTMSequenceResult build(const LSTMSequenceConfig& config, const ModuleBuildContext& ctx,
                                    const LogicalTensor& input, const LogicalTensor& initial_hidden,
                                    const LogicalTensor& initial_cell, const LSTMWeights& weights);

private:
    LSTMSequenceConfig config_;
};

class BidirectionalLSTMModule {
public:
    explicit BidirectionalLSTMModule(LSTMSequenceConfig config) : config_(config) { config_.validate(); }
    const LSTMSequenceConfig& config() const { return config_; }
    BidirectionalLSTMResult build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                  const LSTMState& initial_forward, const LSTMState& initial_reverse,
                                  const LSTMWeights& forward, const LSTMWeights& reverse) const {
        return build(config_, ctx, input, initial_forward, initial_reverse, forward, reverse);
    }
    static BidirectionalLSTMResult build(const LSTMSequenceConfig& config, const ModuleBuildContext& ctx,
                                         const LogicalTensor& input, const LSTMState& initial_forward,
                                         const LSTMState& initial_reverse, const LSTMWeights& forward,
                                         const LSTMWeights& reverse);

private:
    LSTMSequenceConfig config_;
};

}  // namespace engine::nn
