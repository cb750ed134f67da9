// A tokenizer.json (after one byte choosing the pre-tokenizer): loaded, then
// used on a short text.
#include <cstdint>
#include <exception>

#include "fuzz_support.h"
#include "tokenizers/llama_bpe_tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    engine::tokenizers::LlamaBpeTokenizerOptions options;
    options.pre_tokenizer = data[0] % 48;
    options.tokenizer_json_path = korvel_fuzz::write_input("tokenizer.json", data + 1, size - 1);
    try {
        const engine::tokenizers::LlamaBpeTokenizer tokenizer(options);
        const auto ids = tokenizer.tokenize("The 12345 <|endoftext|> caf\xC3\xA9 \xE4\xB8\xAD!", true);
        tokenizer.decode(ids, false);
    } catch (const std::exception&) {}
    return 0;
}
