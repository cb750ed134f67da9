// Whole-signal denoising and feature-sequence inference over the cached
// sequence graph, and loading.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "audio/finite_samples.h"
#include "enhance/rnnoise/rnnoise_model.h"
#include "runtime/large_page_memory.h"

namespace engine::enhance {

// denoise and infer_feature_sequence dereference the weights without a check, so a null pointer is
// refused here, when the model is built.
RnnoiseModel::RnnoiseModel(std::shared_ptr<RnnoiseWeights> weights) : weights_(std::move(weights)) {
    if (weights_ == nullptr) throw std::runtime_error("RNNoise model requires weights");
}

// A cached graph that is larger than needed is reused, so its capacity can exceed the frame count;
// callers must step by capacity().
RnnoiseSequenceGraph& rnnoise_sequence_graph(RnnoiseWeights& weights, std::int64_t frames) {
    const std::int64_t wanted = std::min(frames, kRnnoiseChunkFrames);
    if (weights.sequence_graph == nullptr || weights.sequence_graph->capacity() < wanted) {
        // Resetting first destroys the old graph before the new one is constructed, so the two
        // never hold memory at the same time.
        weights.sequence_graph.reset();
        weights.sequence_graph = std::make_unique<RnnoiseSequenceGraph>(weights, wanted);
    }
    return *weights.sequence_graph;
}

RnnoiseDenoiseResult RnnoiseModel::denoise(const std::vector<float>& samples) {
    if (samples.empty()) throw std::runtime_error("RNNoise waveform input is empty");
    const std::size_t n = samples.size();
    const auto frame_size = static_cast<std::size_t>(kRnnoiseFrameSize);
    // Frames round up: 1000 samples give 3 frames, with whole = 2 and tail = 40, and those last 40
    // samples go through the padded frame.
    const std::size_t frames = (n + frame_size - 1) / frame_size;
    RnnoiseDenoiseResult result;
    result.vad_probabilities.reserve(frames);
    // Whole frames are read from the input and written to the output in
    // place; only a last partial frame goes through a zero-padded frame of
    // its own. The output is filled on large pages where the system has them.
    result.samples.reserve(n);
    // The advice covers the block reserved above before resize first writes to it; resize to the
    // reserved size does not reallocate, so the pointer stays valid.
    runtime::advise_large_pages(result.samples.data(), n * sizeof(float));
    result.samples.resize(n);
    std::array<float, kRnnoiseFrameSize> padded_input{};
    std::array<float, kRnnoiseFrameSize> padded_output{};
    const std::size_t whole = n / frame_size;
    const std::size_t tail = n - whole * frame_size;
    // When n is a multiple of the frame size, nothing is copied and the padded frame is never
    // read, because every frame index is then below whole.
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(whole * frame_size), samples.end(), padded_input.begin());

    RnnoiseSequenceGraph& graph = rnnoise_sequence_graph(*weights_, static_cast<std::int64_t>(frames));
    const auto capacity = static_cast<std::size_t>(graph.capacity());
    auto dsp = std::make_unique<RnnoiseDspState>();
    RnnoiseRecurrentState state(weights_->config);
    // The records and the feature buffer hold one chunk and are reused for every chunk.
    std::vector<RnnoiseFrameFeatures> records(capacity);
    std::vector<float> features(capacity * kRnnoiseFeatures);
    const auto bands = static_cast<std::size_t>(weights_->config.band_count);

    for (std::size_t h = 0; h < frames; h += capacity) {
        const std::size_t count = std::min(capacity, frames - h);
        // Zeroing leaves the rows past count of a shorter last chunk at zero rather than holding
        // the previous chunk's features.
        std::fill(features.begin(), features.end(), 0.0f);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t f = h + i;
            // The DSP state carries history from frame to frame, so analysis runs in frame order.
            // A whole chunk is analysed before the network runs, and its records are kept for
            // synthesis.
            rnnoise_analyze_frame(*dsp, f < whole ? samples.data() + f * frame_size : padded_input.data(), records[i]);
            std::copy(records[i].features.begin(), records[i].features.end(),
                      features.begin() + static_cast<std::ptrdiff_t>(i * kRnnoiseFeatures));
        }
        // The recurrent state carries over between chunks, so splitting into chunks does not
        // restart the network.
        const RnnoiseSequenceResult step = graph.compute(features.data(), static_cast<std::int64_t>(count), state);
        result.vad_probabilities.insert(result.vad_probabilities.end(), step.vad.begin(), step.vad.end());
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t f = h + i;
            float* out = f < whole ? result.samples.data() + f * frame_size : padded_output.data();
            // Gains are frame-major, band_count values per frame.
            rnnoise_synthesize_frame(*dsp, records[i], step.gains.data() + i * bands, out);
        }
    }
    // Only the first tail samples of the padded output belong to the signal; with tail = 0 nothing
    // is copied.
    std::copy(padded_output.begin(), padded_output.begin() + static_cast<std::ptrdiff_t>(tail),
              result.samples.begin() + static_cast<std::ptrdiff_t>(whole * frame_size));
    if (!audio::all_samples_finite(result.samples))
        throw std::runtime_error("RNNoise output contains non-finite samples");
    result.sample_rate = kRnnoiseSampleRate;
    return result;
}

RnnoiseFeatureSequenceResult RnnoiseModel::infer_feature_sequence(const std::vector<float>& features,
                                                                  std::int64_t frames, std::int64_t width) {
    const RnnoiseConfig& config = weights_->config;
    // The division test bounds frames before frames * width is formed, so a huge frame count
    // cannot overflow the product that the size test compares.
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
    // Steps by the graph's capacity, which may exceed frames when a larger graph is cached. The
    // recurrent state starts fresh on each call.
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
