/*
 * Turns request audio into MarbleNet frame logits. features() brings the audio to one channel at
 * the model rate and refuses clips too short for the kernels. infer() cuts the features into
 * frames, and infer_features() then runs either one graph or, past window_frames_, a series of
 * overlapping windows. Graphs come from context_for(), a most-recent-first cache of execution
 * contexts matched on weights, frame count, backend handle and thread count. The geometry and the
 * least sample count are computed once in the constructor and read by every later call.
 */
#include "models/marblenet_vad/marblenet_runtime.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "audio/audio_convert.h"
#include "models/marblenet_vad/marblenet_features.h"
#include "models/marblenet_vad/marblenet_segments.h"
#include "runtime/number_text.h"

namespace engine::models::marblenet_vad {
namespace {

// The cache holds the window-length graph and one other length, such as the final window of a long
// sequence or a whole short request.
constexpr std::size_t kCachedGraphs = 2;

// Checked inside the member initializer because the constructor body dereferences weights_ right
// away.
std::shared_ptr<const MarbleNetWeights> take_marblenet_weights(std::shared_ptr<const MarbleNetWeights> weights) {
    if (!weights) throw std::runtime_error("MarbleNet runtime requires weights");
    return weights;
}

// Smallest multiple of a positive `multiple` not below `value`: round_up(10, 4) is 12 and
// round_up(8, 4) stays 8.
std::int64_t round_up(std::int64_t value, std::int64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

MarbleNetRuntime::MarbleNetRuntime(std::shared_ptr<const MarbleNetWeights> weights,
                                   const runtime::ExecutionBackend& backend, assets::TensorStorageType weight_type)
    : weights_(take_marblenet_weights(std::move(weights))), backend_(&backend) {
    backend_weights_ =
        upload_marblenet_weights(*weights_, backend.handle(), static_cast<std::int32_t>(backend.kind()), weight_type);
    geometry_ = marblenet_network_geometry(*backend_weights_);
    // least_samples_ reads geometry_.least_frames, so it must come after the geometry.
    least_samples_ = marblenet_least_samples(weights_->config, geometry_.least_frames);
}

// Clamped so a window spans at least one output stride; with stride 2, a request of 0 becomes 2.
void MarbleNetRuntime::set_window_frames(std::int64_t frames) { window_frames_ = std::max(frames, geometry_.stride); }

std::vector<runtime::TextSegment> MarbleNetRuntime::detect(const runtime::AudioBuffer& audio, float threshold) {
    const MarbleNetFrameLogits logits = infer(audio);
    // Samples per channel at the caller's rate, the unit segments are clipped to. With no channels
    // this is 0, which drops every segment.
    const std::int64_t audio_frames =
        audio.channels > 0 ? static_cast<std::int64_t>(audio.samples.size()) / audio.channels : 0;
    return marblenet_speech_segments(weights_->config, logits, audio.sample_rate, threshold, audio_frames);
}

void MarbleNetRuntime::check_length(const runtime::AudioBuffer& audio, std::size_t samples) const {
    if (samples == 0 || static_cast<std::int64_t>(samples) >= least_samples_) return;
    const std::int64_t rate = weights_->config.sample_rate;
    // The limit is counted in samples at the model rate, but the message reports the caller's own
    // duration per channel.
    const double seconds =
        audio.channels > 0 && audio.sample_rate > 0
            ? static_cast<double>(audio.samples.size() / static_cast<std::size_t>(audio.channels)) / audio.sample_rate
            : 0.0;
    throw std::runtime_error("MarbleNet VAD audio of " + runtime::format_stream_double(seconds) +
                             " s is too short for the model: it takes at least " + std::to_string(least_samples_) +
                             " samples at " + std::to_string(rate) + " Hz (" +
                             runtime::format_stream_double(static_cast<double>(least_samples_) / rate) + " s)");
}

std::vector<float> MarbleNetRuntime::features(const runtime::AudioBuffer& audio) {
    const auto rate = static_cast<std::int32_t>(weights_->config.sample_rate);
    const auto threads = static_cast<std::size_t>(std::max(backend_->options().threads, 1));
    // Mono audio at the model's rate is read in place rather than copied.
    if (audio.channels == 1 && audio.sample_rate == rate) {
        check_length(audio, audio.samples.size());
        return compute_marblenet_features(audio.samples, *weights_, threads);
    }
    // Other audio is mixed down and resampled first, so the length check sees the converted count.
    const std::vector<float> waveform =
        audio::convert_samples_to_mono_at_rate(audio.samples, audio.sample_rate, audio.channels, rate);
    check_length(audio, waveform.size());
    return compute_marblenet_features(waveform, *weights_, threads);
}

MarbleNetFrameLogits MarbleNetRuntime::infer(const runtime::AudioBuffer& audio) {
    const std::vector<float> feats = features(audio);
    const auto n_mels = static_cast<std::size_t>(weights_->config.n_mels);
    if (feats.size() % n_mels != 0) throw std::runtime_error("feature tensor size mismatch");
    return infer_features(feats, static_cast<std::int64_t>(feats.size() / n_mels));
}

MarbleNetFrameLogits MarbleNetRuntime::infer_features(const std::vector<float>& features, std::int64_t frames) {
    if (frames < 0 || static_cast<std::int64_t>(features.size()) != frames * weights_->config.n_mels) {
        throw std::runtime_error("feature tensor size mismatch");
    }
    // Only sequences longer than the window are windowed. Zero frames pass the size check above
    // but are refused by context_for().
    if (frames > window_frames_) return infer_windows(features, frames);
    return context_for(frames).compute(features);
}

MarbleNetExecutionContext& MarbleNetRuntime::context_for(std::int64_t frames) {
    if (frames <= 0) throw std::runtime_error("frames must be positive");
    if (backend_ == nullptr) throw std::runtime_error("MarbleNet execution context is not initialized");
    const std::int32_t threads = backend_->options().threads;
    // A hit is rotated to the front: with [A, B], a request matching B leaves [B, A], so the back
    // is always the least recently used.
    for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
        if ((*it)->matches(weights_.get(), frames, backend_->handle(), threads)) {
            std::rotate(contexts_.begin(), it, it + 1);
            return *contexts_.front();
        }
    }
    // Built before anything is dropped: a failed build leaves the cache as it was.
    auto context = std::make_unique<MarbleNetExecutionContext>(weights_, backend_weights_, frames, *backend_);
    ++graph_builds_;
    if (contexts_.size() >= kCachedGraphs) contexts_.pop_back();
    contexts_.insert(contexts_.begin(), std::move(context));
    return *contexts_.front();
}

MarbleNetFrameLogits MarbleNetRuntime::infer_windows(const std::vector<float>& features, std::int64_t frames) {
    const std::int64_t n_mels = weights_->config.n_mels;
    const std::int64_t stride = geometry_.stride;
    const std::int64_t reach = geometry_.left_reach + geometry_.right_reach;
    // Each window keeps at least a few output frames beyond its two margins.
    const std::int64_t window = round_up(std::max(window_frames_, 2 * reach + 4 * stride), stride);
    if (window >= frames) return context_for(frames).compute(features);

    MarbleNetFrameLogits out;
    out.frames = marblenet_window_output(geometry_, frames, 0, frames).count;
    std::int64_t next = 0;
    while (next < out.frames) {
        // next is the first output frame not yet filled. The window starts left_reach input frames
        // before it, rounded down to a stride multiple: with next 10, stride 2 and left reach 3,
        // 20 - 3 = 17 becomes 16.
        std::int64_t start = std::max<std::int64_t>(next * stride - geometry_.left_reach, 0) / stride * stride;
        std::int64_t length = window;
        // A window reaching the end is moved back to end on the last frame, so it can be up to
        // stride - 1 frames longer than window.
        if (start + window >= frames) {
            start = std::max<std::int64_t>(frames - window, 0) / stride * stride;
            length = frames - start;
        }
        const MarbleNetWindowOutput part = marblenet_window_output(geometry_, frames, start, length);
        // next must lie inside the exact range, or the loop would stall or leave a gap.
        if (part.exact_begin > next || part.exact_end <= next) {
            throw std::runtime_error("MarbleNet windows do not cover the output frames");
        }
        MarbleNetExecutionContext& context = context_for(length);
        context.compute(features.data() + start * n_mels, static_cast<std::size_t>(length * n_mels));
        if (context.output_frames() != part.count) throw std::runtime_error("MarbleNet window output size mismatch");
        if (out.values.empty()) {
            out.classes = context.classes();
            out.values.resize(static_cast<std::size_t>(out.frames * out.classes));
        }
        // part.first is the window's first output frame in global numbering, so next - part.first
        // is the local row. Only rows up to exact_end are taken, and the next window resumes
        // there.
        const float* rows = context.output_staging().data() + (next - part.first) * out.classes;
        std::memcpy(out.values.data() + next * out.classes, rows,
                    static_cast<std::size_t>((part.exact_end - next) * out.classes) * sizeof(float));
        next = part.exact_end;
    }
    return out;
}

}  // namespace engine::models::marblenet_vad
