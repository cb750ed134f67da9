// Text (after one byte choosing the pre-tokenizer) encoded with a small
// byte-level tokenizer, special tokens parsed, and decoded again.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>

#include "fuzz_support.h"
#include "small_tokenizer.h"
#include "tokenizers/llama_bpe_tokenizer.h"

namespace {

const engine::tokenizers::LlamaBpeTokenizer& tokenizer(std::int32_t pre_tokenizer) {
    // Keeps one tokenizer per pre-tokenizer value, loaded on first use and kept for the life of
    // the process. With values taken % 48, the map holds at most 48.
    static std::map<std::int32_t, std::unique_ptr<engine::tokenizers::LlamaBpeTokenizer>> loaded;
    auto& slot = loaded[pre_tokenizer];
    if (!slot) {
        engine::tokenizers::LlamaBpeTokenizerOptions options;
        options.pre_tokenizer = pre_tokenizer;
        // Every load rewrites the same file with the same JSON before it is read.
        options.tokenizer_json_path =
            korvel_fuzz::write_input("small_tokenizer.json", korvel_fuzz::small_tokenizer_json());
        slot = std::make_unique<engine::tokenizers::LlamaBpeTokenizer>(options);
    }
    return *slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const engine::tokenizers::LlamaBpeTokenizer& t = tokenizer(data[0] % 48);
    const std::string text(korvel_fuzz::as_text(data + 1, size - 1));
    try {
        // Special tokens are parsed in tokenize, then the ids are decoded. If either throws,
        // encode_ids is skipped for this input.
        t.decode(t.tokenize(text, true), false);
        t.encode_ids(text);
    } catch (const std::exception&) {}
    return 0;
}
