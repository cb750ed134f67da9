/*
 * Implements the chunker's span checks, widening and rate mapping. convert_sample_span maps start
 * and end separately through convert_sample_position, so each end rounds on its own. Both rates
 * are checked before any arithmetic, and a result that cannot fit in int64 throws.
 */
#include "audio/sample_span.h"

#include <cmath>
#include <stdexcept>

namespace engine::audio {

void require_positive_count(std::int64_t value, const std::string& name) {
    if (value < 1) throw std::runtime_error("Audio chunker requires positive " + name);
}

// An empty span (start == end) passes here, while check_span_in_audio requires start < end.
bool is_valid_sample_span(const SampleSpan& span) { return span.start >= 0 && span.start <= span.end; }

void check_span_in_audio(const SampleSpan& span, std::int64_t frames, const std::string& label) {
    if (span.start < 0 || span.start >= span.end || span.end > frames) {
        throw std::runtime_error(label + " span is outside audio bounds");
    }
}

SampleSpan expand_sample_span(const SampleSpan& span, std::int64_t limit, std::int64_t context) {
    // Written so that no sum or difference leaves int64 for any context >= 0.
    const std::int64_t start = span.start <= context ? 0 : span.start - context;
    // Example: end 90, limit 100, context 20 gives limit - end = 10, which is at most 20, so end
    // becomes 100 without ever computing 110.
    const std::int64_t end = (span.end >= limit || limit - span.end <= context) ? limit : span.end + context;
    return {start, end};
}

std::int64_t convert_sample_position(std::int64_t position, std::int64_t from_rate, std::int64_t to_rate) {
    require_positive_count(from_rate, "source sample rate");
    require_positive_count(to_rate, "timestamp sample rate");
    // Equal rates skip the double round trip, so positions beyond 2^53 come back exact.
    if (from_rate == to_rate) return position;
    // Example: position 441 from 44100 Hz to 16000 Hz gives 16000 * 441 / 44100 = 160.
    const double converted =
        static_cast<double>(to_rate) * static_cast<double>(position) / static_cast<double>(from_rate);
    // 2^63 is the first double past the int64 range.
    if (!(std::fabs(converted) < 9223372036854775808.0)) {
        throw std::runtime_error("Audio chunker sample position is out of range");
    }
    // llround rounds halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
    return std::llround(converted);
}

SampleSpan convert_sample_span(const SampleSpan& span, std::int64_t from_rate, std::int64_t to_rate) {
    return {convert_sample_position(span.start, from_rate, to_rate),
            convert_sample_position(span.end, from_rate, to_rate)};
}

}  // namespace engine::audio
