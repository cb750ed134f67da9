/*
 * Wraps the package's byte-level BPE tokenizer for Qwen3 ASR. The constructor loads it from the
 * asset registry's tokenizer files and looks up the "<asr_text>" marker id once. build_prompt
 * writes the chat prompt, optionally pre-filled with a forced language, and expand_audio_pads
 * encodes it and widens the audio placeholder into one id per audio embedding, recording each
 * position. On the way back, decode_generated strips padding, stop and special ids, and
 * parse_transcript splits the decoded answer at the marker into language and text. The Impl is
 * built once and held through a shared pointer to const, so copies of the tokenizer share one BPE
 * instance.
 */
#include "models/qwen3_asr/qwen3_asr_text_tokenizer.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "assets/tensor_storage_type.h"
#include "runtime/options.h"
#include "tokenizers/codepoints.h"
#include "tokenizers/llama_bpe_tokenizer.h"

namespace engine::models::qwen3_asr {
namespace {

constexpr std::string_view kTranscriptMarker = "<asr_text>";
constexpr std::string_view kLanguagePrefix = "language ";
constexpr std::int32_t kQwenPreTokenizer = 25;

// The next code point of strictly valid UTF-8 from `offset` on, advancing the
// offset; nothing when the bytes there are not one. The tokenizer's decoder
// takes overlong forms, surrogates and values past U+10FFFF as they come.
std::optional<std::uint32_t> next_strict_code_point(const std::string& text, std::size_t& offset) {
    const std::size_t start = offset;
    std::uint32_t cp = 0;
    try {
        cp = tokenizers::decode_utf8_codepoint(text, offset);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    // Values past U+10FFFF and the UTF-16 surrogate range are not Unicode scalar values, so they
    // are refused.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // A code point must use its shortest encoding: a two-byte form of a value whose own encoding
    // takes one byte is refused as overlong.
    if (offset - start != tokenizers::codepoint_to_utf8(cp).size()) return std::nullopt;  // overlong
    return cp;
}

// C0 and C1 controls (line feed, carriage return and next line among them),
// delete, and the line and paragraph separators.
bool is_control_or_line_break(std::uint32_t cp) {
    // Tab is refused too, since it lies below 0x20.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

// Holds the BPE tokenizer together with the marker id, both looked up once in the constructor.
struct Qwen3ASRTextTokenizer::Impl {
    std::shared_ptr<tokenizers::LlamaBpeTokenizer> bpe;
    // The marker's id when the vocabulary has one; it survives the dropping
    // of special ids so that the parser can find it.
    std::optional<std::int32_t> transcript_marker_id;
};

std::string qwen3_asr_chat_prompt(const std::string& context) {
    // The single <|audio_pad|> here is the placeholder that expand_audio_pads later widens.
    return "<|im_start|>system\n" + context +
           "<|im_end|>\n<|im_start|>user\n<|audio_start|><|audio_pad|><|audio_end|><|im_end|>\n"
           "<|im_start|>assistant\n";
}

Qwen3ASRTextTokenizer::Qwen3ASRTextTokenizer(std::shared_ptr<const Qwen3ASRAssets> assets)
    : assets_(std::move(assets)) {
    if (!assets_) throw std::runtime_error("Qwen3 ASR tokenizer requires assets");
    const spec::AssetRegistry& registry = assets_->registry;
    tokenizers::LlamaBpeTokenizerOptions options;
    // tokenizer_config is fetched with file_path, while vocab, merges and tokenizer_json are set
    // only when find_file finds them; otherwise the options keep their defaults.
    options.tokenizer_config_path = registry.file_path("tokenizer_config");
    if (const auto* vocab = registry.find_file("vocab")) options.vocab_path = *vocab;
    if (const auto* merges = registry.find_file("merges")) options.merges_path = *merges;
    if (const auto* json = registry.find_file("tokenizer_json")) options.tokenizer_json_path = *json;
    options.pre_tokenizer = kQwenPreTokenizer;
    auto impl = std::make_shared<Impl>();
    impl->bpe = tokenizers::make_llama_bpe_tokenizer(options);
    // token_id gives nothing when the vocabulary lacks the marker; decode_generated then drops
    // every special id.
    impl->transcript_marker_id = impl->bpe->token_id(std::string(kTranscriptMarker));
    impl_ = std::move(impl);
}

const tokenizers::LlamaBpeTokenizer& Qwen3ASRTextTokenizer::bpe() const { return *impl_->bpe; }

ThinkerPrompt Qwen3ASRTextTokenizer::build_prompt(const std::string& context, const std::string& language,
                                                  std::int64_t audio_token_count) const {
    std::string text = qwen3_asr_chat_prompt(context);
    // An empty name or "Auto" leaves the language to the model. Any other name starts the
    // assistant turn with, for example, "language English<asr_text>", so the model generates only
    // the transcript.
    if (!language.empty() && language != "Auto") {
        text += std::string(kLanguagePrefix) + language + std::string(kTranscriptMarker);
    }
    return expand_audio_pads(text, audio_token_count);
}

void Qwen3ASRTextTokenizer::check_language(const std::string& language) const {
    // next_strict_code_point advances the offset by a whole code point, so each character is
    // checked once, and the first invalid sequence ends the check with an error.
    for (std::size_t offset = 0; offset < language.size();) {
        const std::optional<std::uint32_t> cp = next_strict_code_point(language, offset);
        if (!cp) throw std::runtime_error("Qwen3 ASR language must be valid UTF-8");
        if (is_control_or_line_break(*cp)) {
            throw std::runtime_error("Qwen3 ASR language must not hold control characters or line breaks");
        }
    }
    const tokenizers::LlamaBpeTokenizer::Impl& bpe = impl_->bpe->impl();
    // Empty token texts are skipped, because find would match them at position 0 in any name. If
    // "<|im_end|>" is a special token, a name such as "English<|im_end|>" is refused, since it
    // would close the turn inside the prompt.
    for (const std::int32_t id : bpe.special_tokens) {
        const std::string& token = bpe.token_data(id).text;
        if (!token.empty() && language.find(token) != std::string::npos) {
            throw std::runtime_error("Qwen3 ASR language must not hold the special token " + token);
        }
    }
}

ThinkerPrompt Qwen3ASRTextTokenizer::expand_audio_pads(const std::string& text, std::int64_t audio_token_count) const {
    if (audio_token_count < 1) {
        throw std::runtime_error("Qwen3 ASR prompt requires positive audio feature token count");
    }
    const std::vector<std::int32_t> ids = impl_->bpe->encode_ids(text);
    const std::int64_t pad_id = assets_->config.text.audio_token_id;
    // The chat prompt holds one placeholder, but every occurrence in the encoded text is expanded.
    const auto pads = static_cast<std::int64_t>(std::count(ids.begin(), ids.end(), pad_id));
    // Positions are int32 indices of the final sequence.
    constexpr std::int64_t kMaxPositions = std::numeric_limits<std::int32_t>::max();
    // Checked by division before multiplying, so pads * audio_token_count fits in int32 positions;
    // the total below and the reserve of audio positions cannot overflow.
    if (pads > 0 && audio_token_count > kMaxPositions / pads) {
        throw std::runtime_error("Qwen3 ASR prompt is too long");
    }
    // Each placeholder already occupies one id, so it adds count - 1. Example: 20 ids with one pad
    // at index 15 and count 100 give 119 ids in total, audio positions 15 to 114, and the four ids
    // after the pad at 115 to 118.
    const std::int64_t total = static_cast<std::int64_t>(ids.size()) + pads * (audio_token_count - 1);
    if (total > kMaxPositions) throw std::runtime_error("Qwen3 ASR prompt is too long");
    ThinkerPrompt prompt;
    prompt.token_ids.reserve(static_cast<std::size_t>(total));
    prompt.audio_positions.reserve(static_cast<std::size_t>(pads * audio_token_count));
    for (const std::int32_t id : ids) {
        if (id != pad_id) {
            prompt.token_ids.push_back(id);
            continue;
        }
        for (std::int64_t k = 0; k < audio_token_count; ++k) {
            // The position is taken before the push, so it is the index of this very copy.
            prompt.audio_positions.push_back(static_cast<std::int32_t>(prompt.token_ids.size()));
            prompt.token_ids.push_back(id);
        }
    }
    // A single prompt has no padding, so every position is attended.
    prompt.attention_mask.assign(prompt.token_ids.size(), 1);
    return prompt;
}

std::string Qwen3ASRTextTokenizer::decode_generated(const std::vector<std::int32_t>& ids) const {
    const Qwen3ASRTextConfig& text = assets_->config.text;
    const tokenizers::LlamaBpeTokenizer& bpe = *impl_->bpe;
    std::vector<std::int32_t> kept;
    kept.reserve(ids.size());
    for (const std::int32_t id : ids) {
        // Padding is dropped only when the config defines a pad id.
        if (text.has_pad_token_id && id == text.pad_token_id) continue;
        if (std::find(text.eos_token_ids.begin(), text.eos_token_ids.end(), id) != text.eos_token_ids.end()) {
            continue;
        }
        // Comparing an id with an empty optional is always unequal, so without a marker id every
        // special id is dropped.
        if (id != impl_->transcript_marker_id && bpe.is_special_token(id)) continue;
        kept.push_back(id);
    }
    return bpe.decode(kept, false);
}

Qwen3ASRTranscript Qwen3ASRTextTokenizer::parse_transcript(const std::vector<std::int32_t>& ids,
                                                           const std::string& forced_language) const {
    const std::string decoded = runtime::trim_whitespace(decode_generated(ids));
    Qwen3ASRTranscript transcript;
    transcript.language = forced_language;
    const std::size_t marker = decoded.find(kTranscriptMarker);
    // A forced language already put the marker in the prompt, so the whole answer is text. An
    // answer shorter than 10 characters cannot hold the 10-character marker.
    if (!forced_language.empty() || decoded.size() < 10 || marker == std::string::npos) {
        transcript.text = decoded;
        return transcript;
    }
    const std::string_view whole(decoded);
    // Example: "language English<asr_text> Hello" gives the text "Hello" and the language
    // "English".
    transcript.text = std::string(runtime::trim_whitespace_view(whole.substr(marker + kTranscriptMarker.size())));
    const std::string_view header = runtime::trim_whitespace_view(whole.substr(0, marker));
    // The prefix is compared case-insensitively, so "Language English" also yields "English". A
    // header without the prefix leaves the language empty, while the text still comes from after
    // the marker.
    if (header.size() >= kLanguagePrefix.size() &&
        assets::ascii_lower(header.substr(0, kLanguagePrefix.size())) == kLanguagePrefix) {
        transcript.language = std::string(runtime::trim_whitespace_view(header.substr(kLanguagePrefix.size())));
        // The model's answer "None" is read as no language.
        if (transcript.language == "None") transcript.language.clear();
    }
    return transcript;
}

}  // namespace engine::models::qwen3_asr
