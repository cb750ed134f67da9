#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "runtime/large_page_memory.h"
#include "runtime/logging.h"
#include "tokenizers/bpe_piece_memo.h"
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
        if (c == ' ')
            out += replacement;
        else
            out += c;
    }
    return out;
}

// Whether some byte of the text starts one of the tokens: most texts hold
// none, and one pass over them spares a search per token.
bool may_hold_special_token(const Impl& impl, const std::string& text) {
    std::array<bool, 256> lead{};
    int leads = 0;
    unsigned char only = 0;
    for (std::int32_t id : impl.special_tokens) {
        const std::string& token = impl.token_data(id).text;
        if (token.empty() || lead[static_cast<unsigned char>(token[0])]) continue;
        only = static_cast<unsigned char>(token[0]);
        lead[only] = true;
        ++leads;
    }
    if (leads == 0) return false;
    if (leads == 1) return text.find(char(only)) != std::string::npos;
    for (char c : text)
        if (lead[static_cast<unsigned char>(c)]) return true;
    return false;
}

// Cuts the added and special tokens out of the text, longest first.
std::list<LlamaBpeFragment> partition_special_tokens(const Impl& impl, const std::string& text, bool parse_special) {
    std::list<LlamaBpeFragment> fragments;
    fragments.emplace_back(text, 0, static_cast<std::int64_t>(text.size()));
    if (!may_hold_special_token(impl, text)) return fragments;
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
            if (left_end > start)
                fragments.insert(pos, LlamaBpeFragment(text, std::int64_t(start), std::int64_t(left_end - start)));
            const auto token_it = fragments.insert(pos, LlamaBpeFragment(id));
            const std::size_t window_end = start + window.size();
            std::size_t right_start = start + found + token.size();
            if (data.attr & kLlamaBpeAttrRstrip)
                while (right_start < window_end && is_strip_space(text[right_start])) ++right_start;
            fragments.erase(it);
            if (right_start < window_end) {
                // Search the same token again in what is left on the right.
                it = fragments.insert(std::next(token_it), LlamaBpeFragment(text, std::int64_t(right_start),
                                                                            std::int64_t(window_end - right_start)));
            } else {
                it = std::next(token_it);
            }
        }
    }
    return fragments;
}

// Working state of one encoding call. Pieces are merged as symbol ids in
// buffers kept from piece to piece; nothing is allocated per piece once the
// buffers have grown.
class LlamaBpeEncoder {
public:
    // `text_bytes` sizes the memo of pieces.
    LlamaBpeEncoder(const Impl& impl, std::size_t text_bytes)
        : impl_(impl), rules_(make_pre_tokenizer_regex_set(impl.pre_tokenizer)), memo_(text_bytes) {}

    void tokenize(const std::string& stretch, std::vector<std::int32_t>& out) {
        regex_split_visit(stretch, rules_.patterns, [&](const std::uint32_t* cps, std::size_t count) {
            piece_.clear();
            for (std::size_t k = 0; k < count; ++k) {
                if (cps[k] < 0x80)
                    piece_ += char(cps[k]);
                else
                    append_codepoint_utf8(piece_, cps[k]);
            }
            tokenize_cached(out);
        });
    }

    std::size_t dropped_bytes() const { return dropped_bytes_; }

private:
    // One symbol of the piece: the bytes piece_[offset, offset + length) in
    // the piece's own spelling (before the byte-level alphabet).
    struct Symbol {
        std::int32_t prev;
        std::int32_t next;
        std::int32_t id;     // symbol id, -1 for a character that takes part in no merge
        std::int32_t token;  // token id, -1 for none
        std::uint32_t offset;
        std::uint32_t length;  // 0 once merged into the symbol on its left
    };
    // A symbol of a short piece, with the merge of itself and the symbol
    // after it (rank kNoRank for none).
    struct ScanSymbol {
        std::int32_t id;
        std::int32_t token;
        std::uint32_t length;
        BpeMergeTable::Merge merge;
    };
    static constexpr std::int32_t kNoRank = INT32_MAX;
    // Pieces up to this many bytes are merged by scanning (one symbol per byte at most).
    static constexpr std::size_t kScanBytes = 48;
    struct Bigram {
        std::int32_t left;
        std::int32_t right;
        BpeMergeTable::Merge merge;
        // Ids of the two symbols when queued: the bigram is stale once either changed.
        std::int32_t left_id;
        std::int32_t right_id;
    };
    // Heap order: the top is the lowest rank, then the leftmost.
    struct Later {
        bool operator()(const Bigram& a, const Bigram& b) const {
            return a.merge.rank != b.merge.rank ? a.merge.rank > b.merge.rank : a.left > b.left;
        }
    };

    // Text repeats its words: the ids of a piece seen before in this call are
    // copied instead of merged again. A piece of one byte is a single symbol.
    void tokenize_cached(std::vector<std::int32_t>& out) {
        const std::string_view piece(piece_);
        if (piece.size() == 1 || !BpePieceMemo::fits(piece.size())) {
            tokenize_piece(out);
            return;
        }
        const std::uint64_t hash = BpePieceMemo::hash(piece);
        if (!memo_.wants(hash)) {
            tokenize_piece(out);
            return;
        }
        if (memo_.find(piece, hash, out)) return;
        const std::size_t start = out.size();
        const std::size_t dropped = dropped_bytes_;
        tokenize_piece(out);
        if (dropped_bytes_ == dropped) memo_.store(piece, hash, out.data() + start, out.size() - start);
    }

    void add_bigram(std::int32_t left, std::int32_t right) {
        if (left == -1 || right == -1) return;
        const std::int32_t left_id = symbols_[std::size_t(left)].id;
        const std::int32_t right_id = symbols_[std::size_t(right)].id;
        const BpeMergeTable::Merge merge = pair_merge(left_id, right_id);
        if (merge.rank < 0) return;
        queue_.push_back({left, right, merge, left_id, right_id});
        std::push_heap(queue_.begin(), queue_.end(), Later());
    }

    // The piece's first symbol at `offset`: its id, token and length in bytes.
    void first_symbol(std::size_t offset, std::int32_t& id, std::int32_t& token, std::size_t& len) {
        const std::string& piece = piece_;
        len = 1;
        if (rules_.byte_encode) {
            // One byte-level character per byte.
            id = impl_.byte_symbols[static_cast<std::uint8_t>(piece[offset])];
            token = impl_.symbol_tokens[std::size_t(id)];
            return;
        }
        len = std::min(utf8_sequence_length(static_cast<std::uint8_t>(piece[offset])), piece.size() - offset);
        const std::string_view character(piece.data() + offset, len);
        id = impl_.symbols.find(character);
        if (id >= 0) {
            token = impl_.symbol_tokens[std::size_t(id)];
        } else {
            key_.assign(character);
            token = std::max(impl_.find_token_id(key_), -1);
        }
    }

    void tokenize_piece(std::vector<std::int32_t>& out) {
        // Most pieces are a few symbols long: finding the lowest rank by
        // scanning them costs less than keeping a heap.
        if (piece_.size() <= kScanBytes)
            merge_by_scan(out);
        else
            merge_by_heap(out);
    }

    // The merge of the two symbols, rank -1 for none.
    BpeMergeTable::Merge pair_merge(std::int32_t left_id, std::int32_t right_id) {
        if (left_id < 0 || right_id < 0) return {-1, -1, -1};
        return recent_pairs_.find(impl_.merges, left_id, right_id);
    }

    // Starts loading what looking up the pair will read.
    void prefetch_pair(std::int32_t left_id, std::int32_t right_id) const {
        if (left_id >= 0 && right_id >= 0) recent_pairs_.prefetch(impl_.merges, left_id, right_id);
    }

    // Sets the merge of the pair starting at scan symbol i from the symbols' ids.
    void update_scan_pair(std::size_t i) {
        ScanSymbol& s = scan_[i];
        s.merge = pair_merge(s.id, scan_[i + 1].id);
        if (s.merge.rank < 0) s.merge.rank = kNoRank;
    }

    // The symbols in an array, each with the merge of itself and the next
    // one; each step merges the lowest rank (the leftmost of equal ranks).
    void merge_by_scan(std::vector<std::int32_t>& out) {
        const std::string& piece = piece_;
        std::size_t n = 0;
        for (std::size_t offset = 0; offset < piece.size(); ++n) {
            std::size_t len = 0;
            ScanSymbol& s = scan_[n];
            first_symbol(offset, s.id, s.token, len);
            s.length = std::uint32_t(len);
            offset += len;
        }
        if (n == 0) return;
        // The first pairs are known at once: their look-ups are started together.
        for (std::size_t i = 0; i + 1 < n; ++i) prefetch_pair(scan_[i].id, scan_[i + 1].id);
        for (std::size_t i = 0; i + 1 < n; ++i) update_scan_pair(i);
        scan_[n - 1].merge.rank = kNoRank;
        while (n > 1) {
            std::size_t best = 0;
            for (std::size_t i = 1; i + 1 < n; ++i)
                if (scan_[i].merge.rank < scan_[best].merge.rank) best = i;
            if (scan_[best].merge.rank == kNoRank) break;
            ScanSymbol& s = scan_[best];
            s.id = s.merge.result;
            s.token = s.merge.token;
            s.length += scan_[best + 1].length;
            for (std::size_t i = best + 2; i < n; ++i) scan_[i - 1] = scan_[i];
            --n;
            // The two new pairs are looked up together.
            if (best + 1 < n) prefetch_pair(s.id, scan_[best + 1].id);
            if (best > 0) prefetch_pair(scan_[best - 1].id, s.id);
            if (best + 1 < n)
                update_scan_pair(best);
            else
                s.merge.rank = kNoRank;
            if (best > 0) update_scan_pair(best - 1);
        }
        std::size_t offset = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const ScanSymbol& s = scan_[i];
            if (s.token >= 0)
                out.push_back(s.token);
            else
                byte_fallback(piece.data() + offset, s.length, out);
            offset += s.length;
        }
    }

    void merge_by_heap(std::vector<std::int32_t>& out) {
        const std::string& piece = piece_;
        symbols_.clear();
        queue_.clear();
        for (std::size_t offset = 0; offset < piece.size();) {
            std::size_t len = 0;
            std::int32_t id = -1, token = -1;
            first_symbol(offset, id, token, len);
            const auto index = std::int32_t(symbols_.size());
            symbols_.push_back({index - 1, index + 1, id, token, std::uint32_t(offset), std::uint32_t(len)});
            offset += len;
        }
        if (symbols_.empty()) return;
        symbols_.back().next = -1;
        // The first pairs are known at once: their look-ups are started together.
        for (std::size_t i = 1; i < symbols_.size(); ++i) prefetch_pair(symbols_[i - 1].id, symbols_[i].id);
        for (std::size_t i = 1; i < symbols_.size(); ++i) add_bigram(std::int32_t(i - 1), std::int32_t(i));

        while (!queue_.empty()) {
            std::pop_heap(queue_.begin(), queue_.end(), Later());
            const Bigram top = queue_.back();
            queue_.pop_back();
            Symbol& left = symbols_[std::size_t(top.left)];
            Symbol& right = symbols_[std::size_t(top.right)];
            if (left.length == 0 || right.length == 0 || left.id != top.left_id || right.id != top.right_id) continue;
            left.id = top.merge.result;
            left.token = top.merge.token;
            left.length += right.length;
            right.length = 0;
            left.next = right.next;
            if (right.next != -1) symbols_[std::size_t(right.next)].prev = top.left;
            add_bigram(left.prev, top.left);
            add_bigram(top.left, left.next);
        }

        for (std::int32_t i = 0; i != -1; i = symbols_[std::size_t(i)].next) {
            const Symbol& s = symbols_[std::size_t(i)];
            if (s.token >= 0)
                out.push_back(s.token);
            else
                byte_fallback(piece.data() + s.offset, s.length, out);
        }
    }

    // The symbol's bytes one by one: byte-level pieces look up each byte of
    // their spelling in the alphabet, others the "<0xHH>" token of each byte.
    void byte_fallback(const char* bytes, std::size_t length, std::vector<std::int32_t>& out) {
        const std::array<std::int32_t, 256>* tokens = &impl_.hex_byte_tokens;
        if (rules_.byte_encode) {
            key_.clear();
            append_byte_level(key_, bytes, length);
            bytes = key_.data();
            length = key_.size();
            tokens = &impl_.single_byte_tokens;
        }
        for (std::size_t k = 0; k < length; ++k) {
            const std::int32_t token = (*tokens)[static_cast<std::uint8_t>(bytes[k])];
            if (token >= 0)
                out.push_back(token);
            else
                ++dropped_bytes_;
        }
    }

    const Impl& impl_;
    LlamaBpeRegexSet rules_;
    std::string piece_;
    std::vector<Symbol> symbols_;
    std::vector<Bigram> queue_;
    std::array<ScanSymbol, kScanBytes> scan_{};
    BpeMergeTable::RecentPairs recent_pairs_;
    std::string key_;
    BpePieceMemo memo_;
    std::size_t dropped_bytes_ = 0;
};

std::vector<std::int32_t> encode_text(const Impl& impl, const std::string& text, bool parse_special) {
    std::vector<std::int32_t> ids;
    if (text.empty()) return ids;
    // Text runs at well over two bytes a token: growing the result would copy
    // it and touch fresh memory several times over.
    ids.reserve(text.size() / 2 + 16);
    // Megabytes of ids are written once: on large pages, filling them takes
    // a few page faults instead of one per 4 KiB.
    runtime::advise_large_pages(ids.data(), ids.capacity() * sizeof(std::int32_t));
    LlamaBpeEncoder encoder(impl, text.size());
    std::string stretch;
    for (const LlamaBpeFragment& f : partition_special_tokens(impl, text, parse_special)) {
        if (f.kind == LlamaBpeFragment::kToken) {
            ids.push_back(f.token_id);
            continue;
        }
        const std::string_view raw(text.data() + f.offset, std::size_t(f.length));
        if (impl.normalizer.normalize(raw, stretch))
            encoder.tokenize(stretch, ids);
        else if (raw.size() == text.size())
            encoder.tokenize(text, ids);  // no copy
        else
            encoder.tokenize(stretch.assign(raw), ids);
    }
    if (encoder.dropped_bytes() != 0)
        runtime::write_log(
            runtime::LogLevel::Warning, "llama_bpe",
            "llama BPE tokenizer dropped " + std::to_string(encoder.dropped_bytes()) + " byte(s) that have no token");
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
            if (find_utf8_byte(character, byte))
                out += char(byte);
            else
                out += character;
        }
    }
    return out;
}

}  // namespace engine::tokenizers
