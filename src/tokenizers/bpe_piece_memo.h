#pragma once
// The ids of pieces met before in one encoding call. Text repeats its words,
// but a text with a long tail of distinct words would fill any memo that
// keeps everything, and probing a large one misses the processor's caches on
// every piece: short pieces go to a direct-mapped table of 64-byte lines,
// each holding one piece's bytes and ids, where a new piece replaces the one
// in its line. Longer pieces go to a direct-mapped table of references into
// two buffers, which are emptied when they have grown large.
//
// Where few pieces come again, looking them up costs more than it saves:
// while the share of pieces found stays low, only a fixed eighth of the
// pieces (chosen by their hash, so that a piece that comes again is chosen
// again) is looked up and kept, and the share found among them decides when
// to look up all of them again.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace engine::tokenizers {

class BpePieceMemo {
public:
    // Pieces longer than this are not kept.
    static constexpr std::size_t kMaxBytes = 64;

    // A table of about one line per `bytes_per_line` bytes of a text of
    // `text_bytes`, within [kMinLines, kMaxLines]; the lines are made at the
    // first store.
    explicit BpePieceMemo(std::size_t text_bytes) {
        while (line_count_ < kMaxLines && line_count_ * kBytesPerLine < text_bytes) line_count_ *= 2;
    }

    static bool fits(std::size_t bytes) { return bytes != 0 && bytes <= kMaxBytes; }

    static std::uint64_t hash(std::string_view piece) {
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ piece.size();
        std::size_t i = 0;
        for (; i + 8 <= piece.size(); i += 8) h = mix(h ^ load(piece.data() + i, 8));
        if (i < piece.size()) h = mix(h ^ load(piece.data() + i, piece.size() - i));
        return h ^ (h >> 29);
    }

    // Whether the piece (one that fits) is to be looked up and kept.
    bool wants(std::uint64_t piece_hash) const { return !sparse_ || ((piece_hash >> 40) & 7) == 0; }

    // Appends the piece's ids to `out` when the piece (one that fits and that
    // the memo wants) is kept; returns whether it was.
    bool find(std::string_view piece, std::uint64_t piece_hash, std::vector<std::int32_t>& out) {
        const bool found = find_kept(piece, piece_hash, out);
        hits_ += found ? 1 : 0;
        if (++lookups_ == kWindow) {
            sparse_ = hits_ * kFoundShare < kWindow;
            lookups_ = hits_ = 0;
        }
        return found;
    }

    // Keeps the piece (one that fits and that the memo wants) with its ids;
    // a short piece of many ids is not kept.
    void store(std::string_view piece, std::uint64_t piece_hash, const std::int32_t* ids, std::size_t count) {
        const auto short_hash = std::uint32_t(piece_hash >> 32);
        if (piece.size() <= kLineBytes) {
            if (count > kLineIds) return;  // rare: not kept
            if (lines_.empty()) lines_.resize(line_count_);
            Line& line = lines_[index(piece_hash)];
            line.hash = short_hash;
            line.length = std::uint8_t(piece.size());
            line.count = std::uint8_t(count);
            std::memcpy(line.text, piece.data(), piece.size());
            std::copy(ids, ids + count, line.ids);
            return;
        }
        store_long(piece, short_hash, index(piece_hash), ids, count);
    }

private:
    bool find_kept(std::string_view piece, std::uint64_t piece_hash, std::vector<std::int32_t>& out) const {
        const auto short_hash = std::uint32_t(piece_hash >> 32);
        if (piece.size() <= kLineBytes) {
            if (lines_.empty()) return false;
            const Line& line = lines_[index(piece_hash)];
            if (line.length != piece.size() || line.hash != short_hash ||
                std::memcmp(line.text, piece.data(), piece.size()) != 0)
                return false;
            // A few ids: copied one by one rather than through a library call.
            for (std::size_t k = 0; k < line.count; ++k) out.push_back(line.ids[k]);
            return true;
        }
        if (slots_.empty()) return false;
        const Slot& slot = slots_[index(piece_hash)];
        if (slot.length != piece.size() || slot.hash != short_hash ||
            std::memcmp(text_.data() + slot.text_offset, piece.data(), piece.size()) != 0)
            return false;
        const auto first = ids_.begin() + std::ptrdiff_t(slot.ids_offset);
        out.insert(out.end(), first, first + std::ptrdiff_t(slot.count));
        return true;
    }

    void store_long(std::string_view piece, std::uint32_t short_hash, std::size_t at, const std::int32_t* ids,
                    std::size_t count) {
        if (slots_.empty()) slots_.resize(line_count_);
        if (text_.size() + piece.size() > kMaxBufferBytes) {
            std::fill(slots_.begin(), slots_.end(), Slot{});
            text_.clear();
            ids_.clear();
        }
        slots_[at] = {short_hash, std::uint32_t(text_.size()), std::uint32_t(ids_.size()), std::uint16_t(piece.size()),
                      std::uint16_t(count)};
        text_.append(piece.data(), piece.size());
        ids_.insert(ids_.end(), ids, ids + count);
    }

    static constexpr std::size_t kLineBytes = 26;
    static constexpr std::size_t kLineIds = 8;
    struct alignas(64) Line {
        std::uint32_t hash = 0;
        std::uint8_t length = 0;  // 0 for a free line
        std::uint8_t count = 0;
        char text[kLineBytes] = {};
        std::int32_t ids[kLineIds] = {};
    };
    static_assert(sizeof(Line) == 64, "a memo line is one cache line");
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t text_offset = 0;
        std::uint32_t ids_offset = 0;
        std::uint16_t length = 0;  // 0 for a free slot
        std::uint16_t count = 0;
    };
    static constexpr std::size_t kMaxBufferBytes = std::size_t(1) << 20;
    // Pieces looked up per decision, and the share of them (one in
    // kFoundShare) that must be found for all pieces to be looked up.
    static constexpr std::size_t kWindow = 1024;
    static constexpr std::size_t kFoundShare = 4;

    static constexpr std::size_t kMinLines = 64;
    static constexpr std::size_t kMaxLines = 4096;
    static constexpr std::size_t kBytesPerLine = 64;

    static std::uint64_t load(const char* bytes, std::size_t count) {
        std::uint64_t v = 0;
        std::memcpy(&v, bytes, count);
        return v;
    }
    static std::uint64_t mix(std::uint64_t h) {
        h *= 0xBF58476D1CE4E5B9ull;
        return h ^ (h >> 31);
    }
    std::size_t index(std::uint64_t piece_hash) const { return std::size_t(piece_hash) & (line_count_ - 1); }

    std::size_t line_count_ = kMinLines;
    std::size_t lookups_ = 0;
    std::size_t hits_ = 0;
    bool sparse_ = false;
    std::vector<Line> lines_;
    std::vector<Slot> slots_;
    std::string text_;
    std::vector<std::int32_t> ids_;
};

}  // namespace engine::tokenizers
