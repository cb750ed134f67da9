// Frame-by-frame RNNoise: analysis, one step of the frame graph, synthesis.
#include <stdexcept>
#include <utility>

#include "enhance/rnnoise/rnnoise_model.h"

namespace engine::enhance {
namespace {

// Passed as the kernel length when pushing both convolution histories; it equals the kernel the
// convolution weights are read with in rnnoise_weights.cpp.
constexpr std::int64_t kConvKernel = 3;

}  // namespace

// The two convolution output buffers start zeroed and are sized from the config: 128 and 384
// floats with the defaults.
RnnoiseStreamState::RnnoiseStreamState(const RnnoiseConfig& config)
    : recurrent(config),
      conv1_output(static_cast<std::size_t>(config.conv1_channels), 0.0f),
      conv2_output(static_cast<std::size_t>(config.conv2_channels), 0.0f) {}

// A null weights pointer throws; the state is assembled in a local and moved into state_ only
// after its frame graph is built from the weights.
RnnoiseStreamSession::RnnoiseStreamSession(std::shared_ptr<RnnoiseWeights> weights) : weights_(std::move(weights)) {
    if (weights_ == nullptr) throw std::runtime_error("RNNoise streaming session requires weights");
    auto state = std::make_unique<RnnoiseStreamState>(weights_->config);
    state->frame_graph = std::make_unique<RnnoiseFrameGraph>(*weights_);
    state_ = std::move(state);
}

// Takes exactly kRnnoiseFrameSize samples and returns the frame's VAD value. The analysis, the
// network step and the synthesis each advance the session's state, so frames must come in stream
// order.
float RnnoiseStreamSession::process_frame(const float* input, float* output, std::size_t count) {
    if (input == nullptr || output == nullptr || weights_ == nullptr || state_ == nullptr) {
        throw std::runtime_error("RNNoise audio frame session is not initialized");
    }
    if (count != static_cast<std::size_t>(kRnnoiseFrameSize)) {
        throw std::runtime_error("RNNoise audio frame size mismatch");
    }
    // A failure past this point leaves the analysis advanced; reset() recovers.
    const RnnoiseFrameFeatures frame = rnnoise_analyze_frame(state_->dsp, input);
    const RnnoiseFrameResult result = run_frame_features(frame.features.data(), frame.features.size());
    rnnoise_synthesize_frame(state_->dsp, frame, result.gains.data(), output);
    return result.vad;
}

RnnoiseFrameResult RnnoiseStreamSession::run_frame_features(const float* features, std::size_t count) {
    if (features == nullptr || weights_ == nullptr || state_ == nullptr) {
        throw std::runtime_error("RNNoise streaming session is not initialized");
    }
    const RnnoiseConfig& c = weights_->config;
    if (count != static_cast<std::size_t>(c.input_size))
        throw std::runtime_error("RNNoise frame feature size mismatch");
    if (state_->frame_graph == nullptr) throw std::runtime_error("RNNoise frame graph is not initialized");
    RnnoiseStreamState& s = *state_;
    RnnoiseFrameResult result;
    result.gains.resize(static_cast<std::size_t>(c.band_count));
    result.vad = s.frame_graph->compute(features, s.recurrent, s.conv1_output, s.conv2_output, result.gains);
    // Histories are pushed only after compute, so compute sees earlier frames there plus the
    // current features. conv2's history takes the conv1 output that compute just wrote for this
    // frame.
    rnnoise_push_history(s.recurrent.conv1_history, features, count, c.input_size, kConvKernel);
    rnnoise_push_history(s.recurrent.conv2_history, s.conv1_output, c.conv1_channels, kConvKernel);
    return result;
}

// Clears the recurrent and DSP state so the next frame starts a fresh stream; the weights and the
// frame graph are kept.
void RnnoiseStreamSession::reset() {
    if (state_ == nullptr) throw std::runtime_error("RNNoise streaming session is not initialized");
    state_->recurrent.zero();
    state_->dsp.reset();
}

}  // namespace engine::enhance
