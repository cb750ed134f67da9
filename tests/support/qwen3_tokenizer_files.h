#pragma once
// Where scripts/fetch_qwen3_tokenizer.sh leaves the real Qwen3 tokenizer
// files, and the loader options for them; used by tests and benchmarks.

#include <cstdlib>
#include <filesystem>

#include "tokenizers/llama_bpe_tokenizer.h"

namespace engine::test {

// KORVEL_QWEN3_TOKENIZER_DIR, else the package inside korvel's cache.
inline std::filesystem::path qwen3_dir() {
    if (const char* dir = std::getenv("KORVEL_QWEN3_TOKENIZER_DIR")) return dir;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const std::filesystem::path cache =
        xdg ? std::filesystem::path(xdg) : std::filesystem::path(home ? home : "/") / ".cache";
    return cache / "korvel" / "qwen3-tokenizer-3.7.2";
}

inline tokenizers::LlamaBpeTokenizerOptions qwen3_options() {
    tokenizers::LlamaBpeTokenizerOptions o;
    o.tokenizer_json_path = qwen3_dir() / "tokenizer.json";
    o.tokenizer_config_path = qwen3_dir() / "tokenizer_config.json";
    o.pre_tokenizer = 25;
    return o;
}

}  // namespace engine::test
