// Whole-signal denoising and feature-sequence inference over the cached
// sequence graph, and loading.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "enhance/rnnoise/rnnoise_model.h"

namespace engine::enhance {

RnnoiseModel::RnnoiseModel(std::shared_ptr<RnnoiseWeights> weights) : weights_(std::move(weights)) {
    if (weights_ == nullptr) throw std::runtime_error("RNNoise model requires weights");
}

RnnoiseSequenceGraph& rnnoise_sequence_graph(RnnoiseWeights& weights, std::int64_t frames) {
    const std::int64_t wanted = std::min(frames, kRnnoiseChunkFrames);
    if (weights.sequence_graph == nullptr || weights.sequence_graph->capacity() < wanted) {
        weights.sequence_graph.reset();
        weights.sequence_graph = std::make_unique<RnnoiseSequenceGraph>(weights, wanted);
    }
    return *weights.sequence_graph;
}

RnnoiseDenoiseResult RnnoiseModel::denoise(const std::vector<float>& samples) {
    if (samples.empty()) throw std::runtime_error("RNNoise waveform input is empty");
    const std::size_t n = samples.size();
    const std::size_t frames = (n + kRnnoiseFrameSize - 1) / kRnnoiseFrameSize;
    std::vector<float> input(frames * kRnnoiseFrameSize, 0.0f);
    std::copy(samples.begin(), samples.end(), input.begin());
    std::vector<float> output(input.size(), 0.0f);
    RnnoiseDenoiseResult result;
    result.vad_probabilities.reserve(frames);

    RnnoiseSequenceGraph& graph = rnnoise_sequence_graph(*weights_, static_cast<std::int64_t>(frames));
    const auto capacity = static_cast<std::size_t>(graph.capacity());
    auto dsp = std::make_unique<RnnoiseDspState>();
    RnnoiseRecurrentState state(weights_->config);
    std::vector<RnnoiseFrameFeatures> records(capacity);
    std::vector<float> features(capacity * kRnnoiseFeatures);
    const auto bands = static_cast<std::size_t>(weights_->config.band_count);

    for (std::size_t h = 0; h < frames; h += capacity) {
        const std::size_t count = std::min(capacity, frames - h);
        std::fill(features.begin(), features.end(), 0.0f);
        for (std::size_t i = 0; i < count; ++i) {
            records[i] = rnnoise_analyze_frame(*dsp, input.data() + (h + i) * kRnnoiseFrameSize);
            std::copy(records[i].features.begin(), records[i].features.end(),
                      features.begin() + static_cast<std::ptrdiff_t>(i * kRnnoiseFeatures));
        }
        const RnnoiseSequenceResult step = graph.compute(features.data(), static_cast<std::int64_t>(count), state);
        result.vad_probabilities.insert(result.vad_probabilities.end(), step.vad.begin(), step.vad.end());
        for (std::size_t i = 0; i < count; ++i) {
            rnnoise_synthesize_frame(*dsp, records[i], step.gains.data() + i * bands,
                                     output.data() + (h + i) * kRnnoiseFrameSize);
        }
    }
    output.resize(n);
    result.sample_rate = kRnnoiseSampleRate;
    result.samples = std::move(output);
    return result;
}

RnnoiseFeatureSequenceResult RnnoiseModel::infer_feature_sequence(const std::vector<float>& features,
                                                                  std::int64_t frames, std::int64_t width) {
    const RnnoiseConfig& config = weights_->config;
    if (frames <= 0 || width != config.input_size ||
        static_cast<std::uint64_t>(frames) > features.size() / static_cast<std::uint64_t>(width) ||
        features.size() != static_cast<std::size_t>(frames * width)) {
        throw std::runtime_error("RNNoise feature sequence shape mismatch");
    }
    RnnoiseSequenceGraph& graph = rnnoise_sequence_graph(*weights_, frames);
    RnnoiseRecurrentState state(config);
    RnnoiseFeatureSequenceResult result;
    result.frames = frames;
    result.band_count = config.band_count;
    result.gains.reserve(static_cast<std::size_t>(frames * config.band_count));
    result.vad.reserve(static_cast<std::size_t>(frames));
    for (std::int64_t f = 0; f < frames; f += graph.capacity()) {
        const std::int64_t count = std::min(graph.capacity(), frames - f);
        const RnnoiseSequenceResult step =
            graph.compute(features.data() + static_cast<std::size_t>(f * width), count, state);
        result.gains.insert(result.gains.end(), step.gains.begin(), step.gains.end());
        result.vad.insert(result.vad.end(), step.vad.begin(), step.vad.end());
    }
    return result;
}

std::unique_ptr<RnnoiseStreamSession> RnnoiseModel::open_stream() {
    if (weights_ == nullptr) throw std::runtime_error("RNNoise model is not initialized");
    return std::make_unique<RnnoiseStreamSession>(weights_);
}

RnnoiseModel load_rnnoise(const std::filesystem::path& path, const runtime::BackendOptions& options) {
    return RnnoiseModel(rnnoise_load_weights(path, options));
}

RnnoiseModel load_rnnoise_default(const std::filesystem::path& path) {
    return load_rnnoise(path, runtime::BackendOptions{runtime::BackendKind::Cpu, 0, 1});
}

}  // namespace engine::enhance
