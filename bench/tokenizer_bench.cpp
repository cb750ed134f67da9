// Qwen3 tokenizer: loading its tokenizer.json and encoding on one thread
// mixed English/CJK text whose lines repeat, and text with a long tail of
// distinct words. The files come from scripts/fetch_qwen3_tokenizer.sh.
// Each encoding reports a hash of its ids in its label, so that a change to
// the encoder can be checked to give the same ids.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tokenizers/llama_bpe_tokenizer.h"
#include "support/qwen3_tokenizer_files.h"

namespace {

using engine::tokenizers::LlamaBpeTokenizer;
using engine::tokenizers::LlamaBpeTokenizerOptions;
namespace fs = std::filesystem;

using engine::test::qwen3_dir;
using engine::test::qwen3_options;

bool files_present(benchmark::State& state) {
    if (fs::exists(qwen3_dir() / "tokenizer.json")) return true;
    state.SkipWithError("Qwen3 tokenizer files not found; run scripts/fetch_qwen3_tokenizer.sh");
    return false;
}

// About 10 MiB: English prose, Chinese and Japanese sentences, numbers and
// punctuation, mixed line by line in a fixed pseudo-random order.
std::string mixed_text(std::size_t bytes) {
    static const char* const kLines[] = {
        "The quick brown fox jumps over the lazy dog, and it's not the first time they've met.\n",
        "Speech recognition turns 16 kHz audio into text; it doesn't need more than 30 seconds per window.\n",
        "\xE4\xBB\x8A\xE5\xA4\xA9\xE7\x9A\x84\xE5\xA4\xA9\xE6\xB0\x94\xE5\xBE\x88\xE5\xA5\xBD\xEF\xBC\x8C"
        "\xE6\x88\x91\xE4\xBB\xAC\xE4\xB8\x80\xE8\xB5\xB7\xE5\x8E\xBB\xE5\x85\xAC\xE5\x9B\xAD\xE6\x95\xA3"
        "\xE6\xAD\xA5\xE5\x90\xA7\xE3\x80\x82\n",
        "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xAF\x86\xE5\x88\xAB\xE7\xB3\xBB\xE7\xBB\x9F\xE5\xB0\x86\xE9\x9F\xB3"
        "\xE9\xA2\x91\xE8\xBD\xAC\xE6\x8D\xA2\xE4\xB8\xBA\xE6\x96\x87\xE6\x9C\xAC\xEF\xBC\x8C\xE5\x87\x86"
        "\xE7\xA1\xAE\xE7\x8E\x87\xE8\xBE\xBE\xE5\x88\xB0\x39\x35\x25\xE3\x80\x82\n",
        "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAF\xE6\x97\xA5\xE6\x9C\xAC\xE3\x81\xAE\xE9\xA6\x96\xE9\x83\xBD"
        "\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82\xE4\xBB\x8A\xE6\x97\xA5\xE3\x81\xAF\xE3\x81\x84\xE3\x81\x84"
        "\xE5\xA4\xA9\xE6\xB0\x97\xE3\x81\xA7\xE3\x81\x99\xE3\x81\xAD\xE3\x80\x82\n",
        "Invoice #20240917: 3 items at $1,299.99 each; total $3,899.97 (tax incl.)\n",
        "  Indented code: for (int i = 0; i < n; ++i) { sum += x[i] * w[i]; }\r\n",
        "She said: \"We'll see\" \xE2\x80\x94 and left. \xF0\x9F\x98\x80\n",
    };
    constexpr std::size_t kCount = sizeof(kLines) / sizeof(kLines[0]);
    std::string text;
    text.reserve(bytes + 256);
    std::uint32_t state = 12345;
    while (text.size() < bytes) {
        state = state * 1664525u + 1013904223u;
        text += kLines[(state >> 16) % kCount];
    }
    return text;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// About 10 MiB of text whose words rarely repeat: pseudo-words built from
// Latin syllables (some capitalised, some with precomposed accents), words of
// random Cyrillic, Greek, Hangul, Hiragana and Arabic letters, runs of CJK
// ideographs, numbers, punctuation, emoji and line breaks. Every character is
// in Unicode NFC form, so a normalizer leaves the text as it is.
std::string long_tail_text(std::size_t bytes) {
    static const char* const kOnsets[] = {"",   "b",  "c",  "d",  "f",  "g",   "h",  "k",  "l",  "m",  "n",  "p",
                                          "qu", "r",  "s",  "t",  "v",  "w",   "z",  "br", "ch", "dr", "fl", "gr",
                                          "pl", "sh", "st", "th", "tr", "str", "sk", "sp", "wh", "x",  "y",  "j"};
    static const char* const kVowels[] = {"a",  "e",  "i",  "o",  "u",        "y",        "ai",       "ea",
                                          "ou", "io", "ee", "oo", "\xC3\xA9", "\xC3\xBC", "\xC3\xB1", "\xC3\xB8"};
    static const char* const kCodas[] = {"", "", "n", "r", "s", "t", "l", "m", "ng", "ck", "st", "x", "rd", "nt"};
    static const char* const kPunct[] = {", ",   ". ",  "; ",  ": ", "! ", "? ",  " - ", " (", ") ", " \"", "\" ",
                                         "... ", " / ", " & ", " #", " @", " * ", " + ", "=",  "%",  "'s "};
    // First code point and count of the ranges that random letters come from.
    static const std::uint32_t kScripts[][2] = {{0x0430, 32}, {0x03B1, 25}, {0xAC00, 11172}, {0x3041, 86},
                                                {0x0627, 26}, {0x05D0, 27}, {0x0E01, 46}};
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state](std::uint32_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return std::uint32_t((state >> 33) % n);
    };
    auto pick = [&next](const auto& list) { return list[next(sizeof(list) / sizeof(list[0]))]; };
    std::string text;
    text.reserve(bytes + 256);
    while (text.size() < bytes) {
        const std::uint32_t kind = next(100);
        if (kind < 55) {  // a Latin pseudo-word
            const std::size_t start = text.size();
            for (std::uint32_t s = 1 + next(4); s > 0; --s) {
                text += pick(kOnsets);
                text += pick(kVowels);
                text += pick(kCodas);
            }
            if (next(6) == 0 && text[start] >= 'a' && text[start] <= 'z') text[start] = char(text[start] - 32);
        } else if (kind < 70) {  // a word of another script
            const auto& script = kScripts[next(sizeof(kScripts) / sizeof(kScripts[0]))];
            for (std::uint32_t n = 2 + next(6); n > 0; --n) append_utf8(text, script[0] + next(script[1]));
        } else if (kind < 75) {  // CJK ideographs
            for (std::uint32_t n = 2 + next(10); n > 0; --n) append_utf8(text, 0x4E00 + next(0x5200));
        } else if (kind < 85) {  // a number
            text += std::to_string(next(1000000) >> next(18));
            if (next(3) == 0) text += "." + std::to_string(next(1000));
        } else if (kind < 87) {  // an emoji
            append_utf8(text, 0x1F600 + next(80));
        } else if (kind < 89) {
            text += next(4) == 0 ? "\r\n" : "\n";
            continue;
        } else {
            text += pick(kPunct);
            continue;
        }
        text += next(5) == 0 ? pick(kPunct) : " ";
    }
    return text;
}

// FNV-1a over the ids' little-endian bytes.
std::string ids_hash(const std::vector<std::int32_t>& ids) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::int32_t id : ids)
        for (int b = 0; b < 4; ++b) h = (h ^ ((std::uint32_t(id) >> (8 * b)) & 0xFF)) * 0x100000001B3ull;
    char text[32];
    std::snprintf(text, sizeof(text), "ids_fnv=%016llx", static_cast<unsigned long long>(h));
    return text;
}

void encode_benchmark(benchmark::State& state, const std::string& text) {
    const LlamaBpeTokenizer tokenizer(qwen3_options());
    std::vector<std::int32_t> ids;
    for (auto _ : state) {
        ids = tokenizer.encode_ids(text);
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
    state.counters["tokens"] = double(ids.size());
    state.SetLabel(ids_hash(ids));
}

void BM_Qwen3TokenizerLoad(benchmark::State& state) {
    if (!files_present(state)) return;
    for (auto _ : state) {
        LlamaBpeTokenizer tokenizer(qwen3_options());
        benchmark::DoNotOptimize(tokenizer.impl().token_to_id.size());
    }
}
BENCHMARK(BM_Qwen3TokenizerLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Qwen3TokenizerEncode10MiB(benchmark::State& state) {
    if (!files_present(state)) return;
    encode_benchmark(state, mixed_text(10u << 20));
}
BENCHMARK(BM_Qwen3TokenizerEncode10MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Qwen3TokenizerEncodeLongTail10MiB(benchmark::State& state) {
    if (!files_present(state)) return;
    encode_benchmark(state, long_tail_text(10u << 20));
}
BENCHMARK(BM_Qwen3TokenizerEncodeLongTail10MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
