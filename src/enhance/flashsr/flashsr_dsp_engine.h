// The FlashSR generator computed on the host with plain loops: the same
// function as the ggml graph, for any input length, with no per-length
// rebuild. Weights are copied back from the model's backend tensors.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "enhance/flashsr/flashsr_weights.h"

namespace engine::enhance {

struct FlashSrHostResblock {
    std::int32_t kernel_size = 0;
    std::vector<float> convs1_weight[3];  // [32, 32, K] (output, input, tap)
    std::vector<float> convs1_bias[3];
    std::vector<float> convs2_weight[3];
    std::vector<float> convs2_bias[3];
    std::vector<float> alpha[6];
    std::vector<float> inv_beta[6];
};

// 32 channels of one intermediate signal of the engine (defined with it).
struct FlashSrEngineSignal;

// The scratch signals of forward calls, kept from one call to the next while
// the input length stays the same (the windows of one long input), so that
// their tens of megabytes are mapped once per run instead of once per window.
// One workspace serves one call at a time.
class FlashSrEngineWorkspace {
public:
    FlashSrEngineWorkspace();
    ~FlashSrEngineWorkspace();
    FlashSrEngineWorkspace(const FlashSrEngineWorkspace&) = delete;
    FlashSrEngineWorkspace& operator=(const FlashSrEngineWorkspace&) = delete;

private:
    friend class FlashSrDspEngine;
    std::int64_t frames_ = 0;
    std::vector<std::unique_ptr<FlashSrEngineSignal>> signals_;
};

class FlashSrDspEngine {
public:
    explicit FlashSrDspEngine(const FlashSrWeights& weights);

    // 3T samples for T >= 1 input samples. Runs its loops on `threads` of the
    // library's worker pool; the process's OpenMP setting is left alone.
    std::vector<float> forward(const std::vector<float>& input) const;
    // The same, with its scratch signals kept in `workspace`.
    std::vector<float> forward(const std::vector<float>& input, FlashSrEngineWorkspace& workspace) const;

private:
    using Signal = FlashSrEngineSignal;
    struct BlockTaps {
        std::vector<float> convs1[3];  // [32, K, 32] (input, tap, output)
        std::vector<float> convs2[3];
    };
    static std::vector<float> conv_taps(const std::vector<float>& weight, std::int32_t kernel);
    void resblock(const FlashSrHostResblock& block, const BlockTaps& taps, const Signal& input, Signal& output,
                  const Signal* mean_with, Signal& s, Signal& c) const;
    void snake(const std::vector<float>& alpha, const std::vector<float>& inv_beta, const Signal& input,
               Signal& output) const;
    void conv(const std::vector<float>& taps, const std::vector<float>& bias, std::int32_t kernel,
              std::int32_t dilation, const Signal& input, Signal& output, const Signal* residual,
              const Signal* mean_with) const;

    std::size_t threads_ = 1;
    std::vector<float> conv_pre_weight_;
    std::vector<float> conv_pre_bias_;
    std::vector<float> conv_post_weight_;
    FlashSrHostResblock block_a_;
    FlashSrHostResblock block_b_;
    std::vector<float> post_alpha_;
    std::vector<float> post_inv_beta_;
    std::vector<float> lowpass_;
    std::vector<float> upsample_taps_;
    std::vector<float> downsample_taps_;
    BlockTaps block_taps_[2];  // blocks A and B
};

}  // namespace engine::enhance
