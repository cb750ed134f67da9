#pragma once
// Unicode normalization of input text as a tokenizer declares it: NFC, NFD,
// NFKC, NFKD, or several of them in turn. The character data and the
// composition come from utf8proc.

#include <string>
#include <string_view>
#include <vector>

namespace engine::spec {
class JsonValue;
}

namespace engine::tokenizers {

enum class NormalForm { kNfc, kNfd, kNfkc, kNfkd };

class TextNormalizer {
public:
    // Leaves every text as it is.
    TextNormalizer() = default;
    // Applies the forms in order.
    explicit TextNormalizer(std::vector<NormalForm> forms);

    // The "normalizer" member of a tokenizer.json: null (or absent: nullptr)
    // for none, {"type": "NFC"} (NFD, NFKC, NFKD), or {"type": "Sequence",
    // "normalizers": [...]} of those. Any other normalizer fails with
    // std::runtime_error "llama BPE tokenizer does not support the normalizer: "
    // followed by its type; one without a type, or a sequence without a list,
    // with "llama BPE tokenizer normalizer is malformed".
    static TextNormalizer from_json(const spec::JsonValue* normalizer);

    bool empty() const { return forms_.empty(); }
    const std::vector<NormalForm>& forms() const { return forms_; }

    // Writes the normalized text to `out` and returns true when it differs from
    // `text`; returns false, leaving `out` as it may be, when the text is
    // already normalized. Bytes that are not well-formed UTF-8 are kept as
    // they are and nothing composes across them.
    bool normalize(std::string_view text, std::string& out) const;

private:
    std::vector<NormalForm> forms_;
};

// "15.0.0": the Unicode version of the character data.
const char* normalizer_unicode_version();

}  // namespace engine::tokenizers
