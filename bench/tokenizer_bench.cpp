// Qwen3 tokenizer: loading its tokenizer.json and encoding mixed English/CJK
// text on one thread. The files come from scripts/fetch_qwen3_tokenizer.sh.
#include <benchmark/benchmark.h>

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
  const LlamaBpeTokenizer tokenizer(qwen3_options());
  const std::string text = mixed_text(10u << 20);
  std::size_t tokens = 0;
  for (auto _ : state) {
    const auto ids = tokenizer.encode_ids(text);
    tokens = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
  state.counters["tokens"] = double(tokens);
}
BENCHMARK(BM_Qwen3TokenizerEncode10MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
