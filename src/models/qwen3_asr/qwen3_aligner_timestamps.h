// The forced aligner's prompt (the audio, then every word followed by two
// timestamp placeholders) and the turning of the time classes predicted at
// the placeholders into word start and end positions in samples.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/qwen3_asr/qwen3_asr_assets.h"
#include "models/qwen3_asr/qwen3_asr_text_tokenizer.h"
#include "models/qwen3_asr/qwen3_asr_thinker_prompt.h"
#include "runtime/task_records.h"

namespace engine::models::qwen3_asr {

struct AlignerPrompt {
    std::vector<std::int32_t> token_ids;
    std::vector<std::int32_t> audio_positions;
    std::vector<std::int32_t> attention_mask;
    std::vector<std::string> words;                 // the alignable words, in order
    std::vector<std::int32_t> timestamp_positions;  // two per word: start, end

    ThinkerPrompt thinker_prompt() const { return {token_ids, audio_positions, attention_mask}; }
};

class AlignerPromptBuilder {
public:
    AlignerPromptBuilder(std::shared_ptr<const Qwen3ASRAssets> assets, Qwen3ASRTextTokenizer tokenizer);

    // "Qwen3 forced aligner requires non-empty normalized text" when the
    // transcript has no alignable word; "Qwen3 forced aligner timestamp
    // placeholder count mismatch" when the placeholders do not tokenise to
    // two timestamp ids per word.
    AlignerPrompt build(const std::string& transcript, const std::string& language,
                        std::int64_t audio_token_count) const;

private:
    std::shared_ptr<const Qwen3ASRAssets> assets_;
    Qwen3ASRTextTokenizer tokenizer_;
};

// One timing per word from two time classes per word (start, end): classes
// × timestamp_segment_time milliseconds, repaired to a non-decreasing
// sequence, then as sample positions at `sample_rate`; words are kept in
// order and non-empty, and with `clamp` inside `audio_frames` samples (at the
// same rate). Times too large for sample positions are refused.
std::vector<runtime::WordTiming> timestamps_to_word_timings(const Qwen3ASRAssets& assets,
                                                            const std::vector<std::string>& words,
                                                            const std::vector<std::int32_t>& timestamp_ids,
                                                            std::int32_t sample_rate, std::int64_t audio_frames,
                                                            bool clamp);

// The longest non-decreasing chain (the first found) stays; the values off it
// take the nearer neighbour on the chain, or are interpolated between the two
// for runs longer than two.
std::vector<std::int64_t> repair_monotonic(const std::vector<std::int64_t>& values);

}  // namespace engine::models::qwen3_asr
