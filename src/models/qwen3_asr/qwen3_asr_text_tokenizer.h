// The text side of Qwen3 ASR: the package's byte-level BPE tokenizer, the
// chat prompt asking the thinker to transcribe one piece of audio (with the
// audio placeholder expanded to one id per audio embedding), and the parsing
// of the generated ids into a transcript and its language.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/qwen3_asr/qwen3_asr_assets.h"
#include "models/qwen3_asr/qwen3_asr_thinker_prompt.h"
#include "runtime/task_records.h"

namespace engine::tokenizers {
class LlamaBpeTokenizer;
}

namespace engine::models::qwen3_asr {

struct Qwen3ASRTranscript {
    std::string text;
    std::string language;                    // detected, forced, or empty
    std::vector<runtime::WordTiming> words;  // filled by the session from the forced aligner
};

// "<|im_start|>system\n" + context + the user turn holding only the audio +
// the opening of the assistant turn.
std::string qwen3_asr_chat_prompt(const std::string& context);

class Qwen3ASRTextTokenizer {
public:
    struct Impl;

    // "Qwen3 ASR tokenizer requires assets" without a package.
    explicit Qwen3ASRTextTokenizer(std::shared_ptr<const Qwen3ASRAssets> assets);

    // The chat prompt, pre-filled with "language <name><asr_text>" when a
    // language other than "Auto" is forced, expanded for the audio tokens.
    ThinkerPrompt build_prompt(const std::string& context, const std::string& language,
                               std::int64_t audio_token_count) const;
    // A language name goes into the prompt as it is, so one that could change
    // the prompt's structure is refused: text that is not valid UTF-8
    // ("Qwen3 ASR language must be valid UTF-8"), a control character or line
    // break ("Qwen3 ASR language must not hold control characters or line
    // breaks"), or the text of an added or special token ("Qwen3 ASR language
    // must not hold the special token <text>"). Names outside the model's
    // language list are accepted.
    void check_language(const std::string& language) const;
    // Encodes the text (special tokens written in it become single ids) and
    // replaces every audio placeholder id by audio_token_count copies.
    // "Qwen3 ASR prompt requires positive audio feature token count" for a
    // count below 1.
    ThinkerPrompt expand_audio_pads(const std::string& text, std::int64_t audio_token_count) const;
    // The text of the generated ids without padding, stop and special ids;
    // the "<asr_text>" marker is kept even when the package marks it special.
    std::string decode_generated(const std::vector<std::int32_t>& ids) const;
    // "language <name><asr_text><text>" split into language and text; any
    // other answer (or a forced language) is the text as a whole. Never fails
    // on the answer's form.
    Qwen3ASRTranscript parse_transcript(const std::vector<std::int32_t>& ids, const std::string& forced_language) const;

    const tokenizers::LlamaBpeTokenizer& bpe() const;

private:
    std::shared_ptr<const Qwen3ASRAssets> assets_;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace engine::models::qwen3_asr
