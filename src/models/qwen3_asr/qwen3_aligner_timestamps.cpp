/*
 * Builds the forced aligner's prompt and turns the time classes predicted at its placeholders into
 * word timings. AlignerPromptBuilder segments the transcript into words and writes the audio
 * markers, then each word followed by two timestamp placeholders. It expands the audio pad and
 * records the positions where the timestamp id appears. timestamps_to_word_timings maps each class
 * to milliseconds and makes the sequence non-decreasing with repair_monotonic. It then converts
 * the times to sample positions, so that no word starts before the previous one ends and each has
 * positive length, optionally inside the audio.
 */
#include "models/qwen3_asr/qwen3_aligner_timestamps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "models/qwen3_asr/qwen3_aligner_words.h"

namespace engine::models::qwen3_asr {
namespace {

constexpr const char* kTimestampPair = "<timestamp><timestamp>";

// Sample positions stay below 2^62 so that a start plus the shortest word
// length cannot overflow.
constexpr double kMaxSamplePosition = 4611686018427387904.0;

// Example: 80 ms at 16000 Hz gives 1280 samples. The negated comparison also rejects NaN, since
// any comparison with NaN is false.
std::int64_t milliseconds_to_samples(double milliseconds, std::int32_t sample_rate) {
    const double samples = milliseconds * static_cast<double>(sample_rate) / 1000.0;
    if (!(samples < kMaxSamplePosition)) {
        throw std::runtime_error("Qwen3 forced aligner timestamp is too large for a sample position");
    }
    return std::llround(samples);
}

// Replaces the entries of [first, last) that are off the chain.
void fill_run(std::vector<std::int64_t>& out, std::size_t first, std::size_t last, std::optional<std::int64_t> left,
              std::optional<std::int64_t> right) {
    // The run [first, last) lies between the chain values left and right. A missing side means the
    // run touches the start or the end of the sequence.
    const std::size_t length = last - first;
    for (std::size_t c = first; c < last; ++c) {
        if (left && right) {
            if (length > 2) {
                // Runs longer than two are spread evenly. With left 100, right 500 and a run of 3,
                // step is 400 / 4 = 100, giving 200, 300 and 400.
                const double step = static_cast<double>(*right - *left) / static_cast<double>(length + 1);
                out[c] = *left + static_cast<std::int64_t>(step * static_cast<double>(c - first + 1));
            } else {
                // Short runs take the nearer chain neighbour, with ties going to left. A lone
                // value sees distance 1 on both sides and takes left; in a run of two, the first
                // takes left and the second takes right.
                out[c] = last - c < c - first + 1 ? *right : *left;
            }
        } else if (left) {
            out[c] = *left;
        } else if (right) {
            out[c] = *right;
        }
    }
}

}  // namespace

AlignerPromptBuilder::AlignerPromptBuilder(std::shared_ptr<const Qwen3ASRAssets> assets,
                                           Qwen3ASRTextTokenizer tokenizer)
    : assets_(std::move(assets)), tokenizer_(std::move(tokenizer)) {}

AlignerPrompt AlignerPromptBuilder::build(const std::string& transcript, const std::string& language,
                                          std::int64_t audio_token_count) const {
    AlignerPrompt prompt;
    prompt.words = segment_words(transcript, language);
    if (prompt.words.empty()) throw std::runtime_error("Qwen3 forced aligner requires non-empty normalized text");
    // The tokenizer expands this single audio pad to audio_token_count pads. Because each word is
    // followed directly by its two placeholders, placeholder 2k is word k's start and 2k+1 its
    // end.
    std::string text = "<|audio_start|><|audio_pad|><|audio_end|>";
    for (const std::string& word : prompt.words) text += word + kTimestampPair;
    ThinkerPrompt expanded = tokenizer_.expand_audio_pads(text, audio_token_count);
    prompt.token_ids = std::move(expanded.token_ids);
    prompt.audio_positions = std::move(expanded.audio_positions);
    prompt.attention_mask = std::move(expanded.attention_mask);
    // Every token equal to timestamp_token_id is recorded, and the check below requires exactly
    // two per word.
    const std::int64_t timestamp_id = assets_->config.timestamp_token_id;
    for (std::size_t i = 0; i < prompt.token_ids.size(); ++i) {
        if (prompt.token_ids[i] == timestamp_id) prompt.timestamp_positions.push_back(static_cast<std::int32_t>(i));
    }
    if (prompt.timestamp_positions.size() != 2 * prompt.words.size()) {
        throw std::runtime_error("Qwen3 forced aligner timestamp placeholder count mismatch");
    }
    return prompt;
}

// Finds a longest non-decreasing subsequence with the quadratic dynamic program: length[i] is the
// longest chain ending at i and previous[i] its predecessor. Example: [10, 50, 20, 30] gives
// lengths 1, 2, 2, 3 and the chain 10, 20, 30. The off-chain 50 is a run of one between 10 and 20,
// so it becomes 10.
std::vector<std::int64_t> repair_monotonic(const std::vector<std::int64_t>& values) {
    const std::size_t n = values.size();
    std::vector<std::int64_t> out = values;
    if (n == 0) return out;
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> length(n, 1);
    std::vector<std::size_t> previous(n, kNone);
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (values[i] >= values[j] && length[j] + 1 > length[i]) {
                length[i] = length[j] + 1;
                previous[i] = j;
            }
        }
    }
    std::vector<bool> on_chain(n, false);
    // max_element returns the first maximum, so among equally long chains the one ending earliest
    // is kept; following previous back to kNone marks every member.
    for (std::size_t i = static_cast<std::size_t>(std::max_element(length.begin(), length.end()) - length.begin());
         i != kNone; i = previous[i]) {
        on_chain[i] = true;
    }
    std::optional<std::int64_t> left;
    std::size_t i = 0;
    while (i < n) {
        if (on_chain[i]) {
            left = values[i];
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && !on_chain[j]) ++j;
        // right is absent when the off-chain run reaches the end of the sequence.
        const std::optional<std::int64_t> right = j < n ? std::optional<std::int64_t>(values[j]) : std::nullopt;
        fill_run(out, i, j, left, right);
        i = j;
    }
    return out;
}

std::vector<runtime::WordTiming> timestamps_to_word_timings(const Qwen3ASRAssets& assets,
                                                            const std::vector<std::string>& words,
                                                            const std::vector<std::int32_t>& timestamp_ids,
                                                            std::int32_t sample_rate, std::int64_t audio_frames,
                                                            bool clamp) {
    if (timestamp_ids.size() != 2 * words.size()) {
        throw std::runtime_error("Qwen3 forced aligner timestamp prediction count mismatch");
    }
    const std::int64_t segment_ms = assets.config.timestamp_segment_time;
    if (segment_ms < 1) throw std::runtime_error("Qwen3 forced aligner model is missing timestamp_segment_time");
    if (sample_rate < 1) throw std::runtime_error("Qwen3 forced aligner sample_rate must be positive");

    std::vector<std::int64_t> ms;
    ms.reserve(timestamp_ids.size());
    for (const std::int32_t id : timestamp_ids) {
        if (id < 0) throw std::runtime_error("Qwen3 forced aligner produced negative timestamp id");
        // Refuses an id * segment_ms that would overflow int64 before multiplying; id 0 is skipped
        // so that the division never divides by zero.
        if (id > 0 && segment_ms > std::numeric_limits<std::int64_t>::max() / id) {
            throw std::runtime_error("Qwen3 forced aligner timestamp is too large for a sample position");
        }
        ms.push_back(id * segment_ms);
    }
    ms = repair_monotonic(ms);

    const std::size_t n = words.size();
    std::vector<std::int64_t> starts(n);
    std::vector<std::int64_t> ends(n);
    for (std::size_t k = 0; k < n; ++k) {
        starts[k] = milliseconds_to_samples(static_cast<double>(ms[2 * k]), sample_rate);
        ends[k] = milliseconds_to_samples(static_cast<double>(ms[2 * k + 1]), sample_rate);
    }
    // One segment converted to samples and at least 1, so a too-short word gets a positive length;
    // for example, 80 ms at 16000 Hz gives 1280.
    const std::int64_t min_length =
        std::max<std::int64_t>(milliseconds_to_samples(static_cast<double>(segment_ms), sample_rate), 1);
    const bool limit = clamp && audio_frames > 0;
    std::vector<runtime::WordTiming> timings(n);
    std::int64_t previous_end = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // `after` counts the words still to come. With clamping each of them needs at least one
        // sample, so word k may start no later than audio_frames - after - 1 and end no later than
        // audio_frames - after.
        const auto after = static_cast<std::int64_t>(n - 1 - k);
        // Raising the start to the previous word's end keeps words from overlapping; the first
        // word's floor is 0.
        std::int64_t start = std::max(starts[k], previous_end);
        std::int64_t end = ends[k];
        if (limit) start = std::min(start, std::max<std::int64_t>(audio_frames - after - 1, 0));
        // An empty or inverted word gets min_length, cut back to the next word's start when that
        // falls inside. Example: start 1000, min_length 1280 and next start 1500 give end 1500.
        if (end <= start) {
            end = start + min_length;
            if (k + 1 < n && starts[k + 1] > start && starts[k + 1] < end) end = starts[k + 1];
        }
        if (limit) {
            end = std::min(end, std::max<std::int64_t>(audio_frames - after, 1));
            // When clamping made end reach start, start moves back one sample. Since end is at
            // least 1, start stays non-negative and the length stays positive.
            if (end <= start) start = std::max<std::int64_t>(end - 1, 0);
        }
        timings[k] = {start, end, words[k], 0.0f};
        previous_end = end;
    }
    return timings;
}

}  // namespace engine::models::qwen3_asr
