#include <list>
#include <queue>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "runtime/logging.h"
#include "tokenizers/codepoints.h"
#include "tokenizers/llama_bpe_tokenizer.h"
#include "tokenizers/pre_tokenizer.h"
#include "tokenizers/regex_split.h"

namespace engine::tokenizers {
namespace {

using Impl = LlamaBpeTokenizer::Impl;

bool is_strip_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string replace_spaces(const std::string& text, const std::string& replacement) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') out += replacement;
    else out += c;
  }
  return out;
}

// Cuts the added and special tokens out of the text, longest first.
std::list<LlamaBpeFragment> partition_special_tokens(const Impl& impl, const std::string& text, bool parse_special) {
  std::list<LlamaBpeFragment> fragments;
  fragments.emplace_back(text, 0, static_cast<std::int64_t>(text.size()));
  for (std::int32_t id : impl.special_tokens) {
    const LlamaBpeTokenData& data = impl.token_data(id);
    if (!parse_special && (data.attr & (kLlamaBpeAttrControl | kLlamaBpeAttrSpecial))) continue;
    const std::string& token = data.text;
    if (token.empty()) continue;
    for (auto it = fragments.begin(); it != fragments.end();) {
      if (it->kind != LlamaBpeFragment::kRawText) {
        ++it;
        continue;
      }
      const std::string_view window(text.data() + it->offset, std::size_t(it->length));
      const std::size_t found = window.find(token);
      if (found == std::string_view::npos) {
        ++it;
        continue;
      }
      const std::size_t start = std::size_t(it->offset);
      std::size_t left_end = start + found;
      if (data.attr & kLlamaBpeAttrLstrip)
        while (left_end > start && is_strip_space(text[left_end - 1])) --left_end;
      auto pos = std::next(it);
      if (left_end > start) fragments.insert(pos, LlamaBpeFragment(text, std::int64_t(start), std::int64_t(left_end - start)));
      const auto token_it = fragments.insert(pos, LlamaBpeFragment(id));
      const std::size_t window_end = start + window.size();
      std::size_t right_start = start + found + token.size();
      if (data.attr & kLlamaBpeAttrRstrip)
        while (right_start < window_end && is_strip_space(text[right_start])) ++right_start;
      fragments.erase(it);
      if (right_start < window_end) {
        // Search the same token again in what is left on the right.
        it = fragments.insert(std::next(token_it),
                              LlamaBpeFragment(text, std::int64_t(right_start), std::int64_t(window_end - right_start)));
      } else {
        it = std::next(token_it);
      }
    }
  }
  return fragments;
}

// Working state of one encoding call.
class LlamaBpeEncoder {
 public:
  explicit LlamaBpeEncoder(const Impl& impl) : impl_(impl), rules_(make_pre_tokenizer_regex_set(impl.pre_tokenizer)) {}

  void tokenize(const std::string& stretch, std::vector<std::int32_t>& out) {
    regex_split_visit(stretch, rules_.patterns, [&](const std::uint32_t* cps, std::size_t count) {
      utf8_.clear();
      for (std::size_t k = 0; k < count; ++k) append_codepoint_utf8(utf8_, cps[k]);
      if (rules_.byte_encode) {
        piece_.clear();
        append_byte_level(piece_, utf8_.data(), utf8_.size());
        tokenize_cached(piece_, out);
      } else {
        tokenize_cached(utf8_, out);
      }
    });
  }

  std::size_t dropped_bytes() const { return dropped_bytes_; }

 private:
  struct Symbol {
    std::int32_t prev;
    std::int32_t next;
    const char* text;
    std::size_t length;
  };
  struct Bigram {
    std::int32_t left;
    std::int32_t right;
    std::int32_t rank;
    // Lengths of the two symbols when queued: the bigram is stale once either changed.
    std::size_t left_length;
    std::size_t right_length;
  };
  struct BigramOrder {
    bool operator()(const Bigram& a, const Bigram& b) const {
      return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    }
  };

  // Text repeats its words: the ids of a piece seen before in this call are
  // copied instead of merged again.
  void tokenize_cached(const std::string& piece, std::vector<std::int32_t>& out) {
    constexpr std::size_t kMaxPieceBytes = 64;
    constexpr std::size_t kMaxEntries = 1u << 16;
    if (piece.size() > kMaxPieceBytes) {
      tokenize_piece(piece, out);
      return;
    }
    const auto it = cache_.find(piece);
    if (it != cache_.end()) {
      const auto first = cache_ids_.begin() + std::ptrdiff_t(it->second.first);
      out.insert(out.end(), first, first + std::ptrdiff_t(it->second.second));
      return;
    }
    const std::size_t start = out.size();
    const std::size_t dropped = dropped_bytes_;
    tokenize_piece(piece, out);
    if (dropped_bytes_ != dropped) return;
    if (cache_.size() >= kMaxEntries) {
      cache_.clear();
      cache_ids_.clear();
    }
    cache_.emplace(piece, std::make_pair(cache_ids_.size(), out.size() - start));
    cache_ids_.insert(cache_ids_.end(), out.begin() + std::ptrdiff_t(start), out.end());
  }

  // Rank of a symbol pair, or -1 when it does not merge. The same pairs come
  // back again and again in one text: a small table of those already looked
  // up is kept warm instead of searching every pair in the full merge table.
  std::int32_t merge_rank(const std::string& key) {
    constexpr std::size_t kMaxEntries = 1u << 14;
    const auto seen = rank_memo_.find(key);
    if (seen != rank_memo_.end()) return seen->second;
    const auto it = impl_.merge_ranks.find(key);
    const std::int32_t rank = it == impl_.merge_ranks.end() || it->second < 0 ? -1 : it->second;
    if (rank_memo_.size() >= kMaxEntries) rank_memo_.clear();
    rank_memo_.emplace(key, rank);
    return rank;
  }

  void add_bigram(std::int32_t left, std::int32_t right) {
    if (left == -1 || right == -1) return;
    const Symbol& l = symbols_[std::size_t(left)];
    const Symbol& r = symbols_[std::size_t(right)];
    key_.assign(l.text, l.length);
    key_ += '\0';
    key_.append(r.text, r.length);
    const std::int32_t rank = merge_rank(key_);
    if (rank < 0) return;
    queue_.push({left, right, rank, l.length, r.length});
  }

  void tokenize_piece(const std::string& piece, std::vector<std::int32_t>& out) {
    symbols_.clear();
    queue_ = {};
    for (std::size_t offset = 0; offset < piece.size();) {
      const std::size_t len =
          std::min(utf8_sequence_length(static_cast<std::uint8_t>(piece[offset])), piece.size() - offset);
      const auto index = std::int32_t(symbols_.size());
      symbols_.push_back({index - 1, index + 1, piece.data() + offset, len});
      offset += len;
    }
    if (symbols_.empty()) return;
    symbols_.back().next = -1;
    for (std::size_t i = 1; i < symbols_.size(); ++i) add_bigram(std::int32_t(i - 1), std::int32_t(i));

    while (!queue_.empty()) {
      const Bigram top = queue_.top();
      queue_.pop();
      Symbol& left = symbols_[std::size_t(top.left)];
      Symbol& right = symbols_[std::size_t(top.right)];
      if (left.length == 0 || right.length == 0 || left.length != top.left_length ||
          right.length != top.right_length)
        continue;
      left.length += right.length;
      right.length = 0;
      left.next = right.next;
      if (right.next != -1) symbols_[std::size_t(right.next)].prev = top.left;
      add_bigram(left.prev, top.left);
      add_bigram(top.left, left.next);
    }

    for (std::int32_t i = 0; i != -1; i = symbols_[std::size_t(i)].next) {
      const Symbol& s = symbols_[std::size_t(i)];
      key_.assign(s.text, s.length);
      const auto it = impl_.token_to_id.find(key_);
      if (it != impl_.token_to_id.end() && it->second >= 0) {
        out.push_back(it->second);
        continue;
      }
      for (std::size_t k = 0; k < s.length; ++k) byte_fallback(static_cast<unsigned char>(s.text[k]), out);
    }
  }

  void byte_fallback(unsigned char byte, std::vector<std::int32_t>& out) {
    static const char kHex[] = "0123456789ABCDEF";
    if (rules_.byte_encode) {
      key_.assign(1, char(byte));
    } else {
      key_ = "<0x";
      key_ += kHex[byte >> 4];
      key_ += kHex[byte & 15];
      key_ += '>';
    }
    const auto it = impl_.token_to_id.find(key_);
    if (it != impl_.token_to_id.end() && it->second >= 0) out.push_back(it->second);
    else ++dropped_bytes_;
  }

  const Impl& impl_;
  LlamaBpeRegexSet rules_;
  std::vector<Symbol> symbols_;
  std::priority_queue<Bigram, std::vector<Bigram>, BigramOrder> queue_;
  std::string key_;
  std::string utf8_;
  std::string piece_;
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> cache_;
  std::vector<std::int32_t> cache_ids_;
  std::unordered_map<std::string, std::int32_t> rank_memo_;
  std::size_t dropped_bytes_ = 0;
};

std::vector<std::int32_t> encode_text(const Impl& impl, const std::string& text, bool parse_special) {
  std::vector<std::int32_t> ids;
  if (text.empty()) return ids;
  // Text runs at well over two bytes a token: growing the result would copy
  // it and touch fresh memory several times over.
  ids.reserve(text.size() / 2 + 16);
  LlamaBpeEncoder encoder(impl);
  for (const LlamaBpeFragment& f : partition_special_tokens(impl, text, parse_special)) {
    if (f.kind == LlamaBpeFragment::kToken) ids.push_back(f.token_id);
    else if (f.offset == 0 && std::size_t(f.length) == text.size()) encoder.tokenize(text, ids);  // no copy
    else encoder.tokenize(text.substr(std::size_t(f.offset), std::size_t(f.length)), ids);
  }
  if (encoder.dropped_bytes() != 0)
    runtime::write_log(runtime::LogLevel::Warning, "llama_bpe",
                       "llama BPE tokenizer dropped " + std::to_string(encoder.dropped_bytes()) +
                           " byte(s) that have no token");
  return ids;
}

}  // namespace

std::vector<std::int32_t> LlamaBpeTokenizer::tokenize(const std::string& text, bool parse_special) const {
  if (impl_->space_replacement.empty()) return encode_text(*impl_, text, parse_special);
  return encode_text(*impl_, replace_spaces(text, impl_->space_replacement), parse_special);
}

std::vector<std::int32_t> LlamaBpeTokenizer::encode_ids(const std::string& text) const { return tokenize(text, true); }

TokenEncoding LlamaBpeTokenizer::encode(const std::string& text) const { return {text, encode_ids(text)}; }

std::string LlamaBpeTokenizer::decode(const std::vector<std::int32_t>& ids, bool skip_special) const {
  constexpr std::int32_t kCutOut = kLlamaBpeAttrControl | kLlamaBpeAttrSpecial | kLlamaBpeAttrAdded;
  std::string out;
  std::string character;
  std::uint8_t byte = 0;
  for (std::int32_t id : ids) {
    const LlamaBpeTokenData& data = impl_->token_data(id);
    if (data.attr & kCutOut) {
      if (!skip_special) out += data.text;
      continue;
    }
    for (std::uint32_t cp : utf8_to_codepoints(data.text)) {
      character.clear();
      append_codepoint_utf8(character, cp);
      // A character outside the byte alphabet is kept as it is.
      if (find_utf8_byte(character, byte)) out += char(byte);
      else out += character;
    }
  }
  return out;
}

}  // namespace engine::tokenizers
