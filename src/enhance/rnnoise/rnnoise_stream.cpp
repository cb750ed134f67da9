// Frame-by-frame RNNoise: analysis, one step of the frame graph, synthesis.
#include <stdexcept>
#include <utility>

#include "enhance/rnnoise/rnnoise_model.h"

namespace engine::enhance {
namespace {

constexpr std::int64_t kConvKernel = 3;

}  // namespace

RnnoiseStreamSession::RnnoiseStreamSession(std::shared_ptr<RnnoiseWeights> weights) : weights_(std::move(weights)) {
    if (weights_ == nullptr) throw std::runtime_error("RNNoise streaming session requires weights");
    const RnnoiseConfig& c = weights_->config;
    auto state = std::make_unique<RnnoiseStreamState>();
    state->conv1_history.assign(static_cast<std::size_t>(2 * c.input_size), 0.0f);
    state->conv2_history.assign(static_cast<std::size_t>(2 * c.conv1_channels), 0.0f);
    for (std::vector<float>* hidden : {&state->gru1, &state->gru2, &state->gru3}) {
        hidden->assign(static_cast<std::size_t>(c.gru_size), 0.0f);
    }
    state->conv1_output.assign(static_cast<std::size_t>(c.conv1_channels), 0.0f);
    state->conv2_output.assign(static_cast<std::size_t>(c.conv2_channels), 0.0f);
    state->frame_graph = std::make_unique<RnnoiseFrameGraph>(*weights_);
    state_ = std::move(state);
}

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
    RnnoiseFrameStep step;
    step.features = features;
    step.conv1_history = &s.conv1_history;
    step.conv2_history = &s.conv2_history;
    step.gru1 = &s.gru1;
    step.gru2 = &s.gru2;
    step.gru3 = &s.gru3;
    step.conv1_output = &s.conv1_output;
    step.conv2_output = &s.conv2_output;
    step.gains = &result.gains;
    result.vad = s.frame_graph->compute(step);
    rnnoise_push_history(s.conv1_history, features, count, c.input_size, kConvKernel);
    rnnoise_push_history(s.conv2_history, s.conv1_output, c.conv1_channels, kConvKernel);
    return result;
}

void RnnoiseStreamSession::reset() {
    if (state_ == nullptr) throw std::runtime_error("RNNoise streaming session is not initialized");
    RnnoiseStreamState& s = *state_;
    for (std::vector<float>* v : {&s.conv1_history, &s.conv2_history, &s.gru1, &s.gru2, &s.gru3}) {
        std::fill(v->begin(), v->end(), 0.0f);
    }
    s.dsp.reset();
}

}  // namespace engine::enhance
