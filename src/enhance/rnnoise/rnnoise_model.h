// A loaded RNNoise denoiser: whole-signal denoising of 48 kHz mono audio,
// the network alone over caller features, and frame-by-frame streaming.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "enhance/mono_waveform.h"
#include "enhance/rnnoise/rnnoise_dsp.h"
#include "enhance/rnnoise/rnnoise_graph.h"
#include "enhance/rnnoise/rnnoise_weights.h"
#include "runtime/backend_options.h"

namespace engine::enhance {

inline constexpr std::int64_t kRnnoiseChunkFrames = 64;

// The waveform fields first, so the result is usable as a MonoWaveform.
struct RnnoiseDenoiseResult : MonoWaveform {
    std::vector<float> vad_probabilities;  // one per 480-sample frame
};

struct RnnoiseFeatureSequenceResult {
    std::vector<float> gains;  // frames x 32, frame-major
    std::vector<float> vad;
    std::int64_t frames = 0;
    std::int64_t band_count = 0;
};

struct RnnoiseFrameResult {
    std::vector<float> gains;
    float vad = 0.0f;
};

struct RnnoiseStreamState {
    RnnoiseRecurrentState recurrent;  // conv histories and hidden states
    std::vector<float> conv1_output;
    std::vector<float> conv2_output;
    std::unique_ptr<RnnoiseFrameGraph> frame_graph;
    RnnoiseDspState dsp;

    explicit RnnoiseStreamState(const RnnoiseConfig& config);
};

class RnnoiseStreamSession {
public:
    explicit RnnoiseStreamSession(std::shared_ptr<RnnoiseWeights> weights);

    // 480 samples in, 480 denoised samples out (two frames behind); returns
    // the frame's voice probability.
    float process_frame(const float* input, float* output, std::size_t count);
    // Advances only the network state.
    RnnoiseFrameResult run_frame_features(const float* features, std::size_t count);
    void reset();

private:
    std::shared_ptr<RnnoiseWeights> weights_;
    std::unique_ptr<RnnoiseStreamState> state_;
};

// Copies share the weights, the backend and the sequence-graph cache; one
// thread at a time uses a model and its copies.
class RnnoiseModel {
public:
    explicit RnnoiseModel(std::shared_ptr<RnnoiseWeights> weights);

    RnnoiseDenoiseResult denoise(const std::vector<float>& samples);
    RnnoiseFeatureSequenceResult infer_feature_sequence(const std::vector<float>& features, std::int64_t frames,
                                                        std::int64_t width);
    std::unique_ptr<RnnoiseStreamSession> open_stream();

    const std::shared_ptr<RnnoiseWeights>& weights() const { return weights_; }

private:
    std::shared_ptr<RnnoiseWeights> weights_;
};

RnnoiseModel load_rnnoise(const std::filesystem::path& path, const runtime::BackendOptions& options);
RnnoiseModel load_rnnoise_default(const std::filesystem::path& path);

// The weights' cached sequence graph, (re)built when absent or smaller than
// min(frames, 64).
RnnoiseSequenceGraph& rnnoise_sequence_graph(RnnoiseWeights& weights, std::int64_t frames);

}  // namespace engine::enhance
