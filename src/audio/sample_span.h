// Half-open ranges of frame positions [start, end) and the operations the
// long-audio chunker applies to them: checks, widening, and mapping positions
// between two sample rates.
#pragma once

#include <cstdint>
#include <string>

namespace engine::audio {

struct SampleSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// Throws "Audio chunker requires positive <name>" when value < 1.
void require_positive_count(std::int64_t value, const std::string& name);

// 0 <= start <= end.
bool is_valid_sample_span(const SampleSpan& span);
// Throws "<label> span is outside audio bounds" unless 0 <= start < end <= frames.
void check_span_in_audio(const SampleSpan& span, std::int64_t frames, const std::string& label);
// {max(start - context, 0), min(end + context, limit)}; context >= 0.
SampleSpan expand_sample_span(const SampleSpan& span, std::int64_t limit, std::int64_t context);

// llround(to_rate * position / from_rate) computed in double; the position
// itself when the rates are equal. Both rates must be positive ("source
// sample rate", "timestamp sample rate"); a result outside int64 throws.
std::int64_t convert_sample_position(std::int64_t position, std::int64_t from_rate, std::int64_t to_rate);
SampleSpan convert_sample_span(const SampleSpan& span, std::int64_t from_rate, std::int64_t to_rate);

}  // namespace engine::audio
