// Spans as (start, end) pairs, for readable expectations.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "audio/sample_span.h"

namespace engine::audio::testing {

using SpanPair = std::pair<std::int64_t, std::int64_t>;

inline std::vector<SpanPair> pairs_of(const std::vector<SampleSpan>& spans) {
    std::vector<SpanPair> pairs;
    for (const SampleSpan& span : spans) pairs.emplace_back(span.start, span.end);
    return pairs;
}

}  // namespace engine::audio::testing
