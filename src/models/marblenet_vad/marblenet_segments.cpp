/*
 * Maps MarbleNet frame logits to speech segments. Each output frame gets a speech probability, and
 * consecutive frames at or above the threshold form a run. Each run becomes a segment in samples
 * at the caller's rate, scored by its mean probability.
 */
#include "models/marblenet_vad/marblenet_segments.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace engine::models::marblenet_vad {
namespace {

// floor(position x to / from) for non-negative positions, without forming
// the product.
std::int64_t rescale(std::int64_t position, std::int64_t to, std::int64_t from) {
    // Writing position = q x from + r gives q x to exactly plus floor(r x to / from). With 25, 3
    // and 4 that is 6 x 3 + 3 / 4 = 18, the same as floor(75 / 4).
    return (position / from) * to + (position % from) * to / from;
}

}  // namespace

float marblenet_frame_probability(const MarbleNetFrameLogits& logits, std::int64_t frame) {
    if (logits.classes <= 0) throw std::runtime_error("MarbleNet VAD output must have at least one class");
    const float* x = logits.values.data() + frame * logits.classes;
    if (logits.classes == 1) return 1.0f / (std::exp(-x[0]) + 1.0f);
    // The larger logit is subtracted before exp so that neither term overflows.
    const float m = x[1] > x[0] ? x[1] : x[0];
    const float e1 = std::exp(x[1] - m);
    const float e0 = std::exp(x[0] - m);
    return e1 / (e0 + e1);
}

std::vector<runtime::TextSegment> marblenet_speech_segments(const MarbleNetConfig& config,
                                                            const MarbleNetFrameLogits& logits,
                                                            std::int32_t caller_rate, float threshold,
                                                            std::int64_t audio_frames) {
    if (logits.classes <= 0) throw std::runtime_error("MarbleNet VAD output must have at least one class");
    // Model-rate samples per output frame; frame t starts at t x step.
    const std::int64_t step = config.hop_length * config.total_stride;
    std::vector<runtime::TextSegment> segments;
    const auto emit = [&](std::int64_t first, std::int64_t end_frame, double sum, std::int64_t count) {
        // With step 320, model rate 16000 and caller rate 48000, frame 5 is model sample 1600 and
        // is rescaled to 4800.
        std::int64_t start = rescale(first * step, caller_rate, config.sample_rate);
        std::int64_t end = rescale(end_frame * step, caller_rate, config.sample_rate);
        // Runs through the feature padding may reach past the audio.
        start = std::min(start, audio_frames);
        end = std::min(end, audio_frames);
        if (start < end) segments.push_back({start, end, static_cast<float>(sum / static_cast<double>(count)), {}});
    };
    bool in_speech = false;
    std::int64_t first = 0, count = 0;
    double sum = 0.0;
    for (std::int64_t t = 0; t < logits.frames; ++t) {
        const float p = marblenet_frame_probability(logits, t);
        if (p >= threshold) {
            if (!in_speech) {
                first = t;
                count = 0;
                sum = 0.0;
                in_speech = true;
            }
            ++count;
            sum += p;
        } else if (in_speech) {
            emit(first, t, sum, count);
            in_speech = false;
        }
    }
    // A run still open after the last frame is closed at logits.frames.
    if (in_speech) emit(first, logits.frames, sum, count);
    return segments;
}

}  // namespace engine::models::marblenet_vad
