#pragma once
// The ids of pieces met before in one encoding call. Text repeats its words,
// but a text with a long tail of distinct words would fill any memo that
// keeps everything, and probing a large one misses the processor's caches on
// every piece: short pieces go to a direct-mapped table of 64-byte lines,
// each holding one piece's bytes and ids, where a new piece replaces the one
// in its line. Longer pieces go to a direct-mapped table of references into
// two buffers, which are emptied when they have grown large.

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

    // Appends the piece's ids to `out` when the piece (one that fits) is kept;
    // returns whether it was.
    bool find(std::string_view piece, std::uint64_t piece_hash, std::vector<std::int32_t>& out) const {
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

    // Keeps the piece (one that fits) with its ids.
    void store(std::string_view piece, std::uint64_t piece_hash, const std::int32_t* ids, std::size_t count) {
        const auto short_hash = std::uint32_t(piece_hash >> 32);
        if (piece.size() <= kLineBytes && count <= kLineIds) {
            if (lines_.empty()) lines_.resize(line_count_);
            Line& line = lines_[index(piece_hash)];
            line.hash = short_hash;
            line.length = std::uint8_t(piece.size());
            line.count = std::uint8_t(count);
            std::memcpy(line.text, piece.data(), piece.size());
            std::copy(ids, ids + count, line.ids);
            return;
        }
        if (slots_.empty()) slots_.resize(line_count_);
        if (text_.size() + piece.size() > kMaxBufferBytes) {
            std::fill(slots_.begin(), slots_.end(), Slot{});
            text_.clear();
            ids_.clear();
        }
        Slot& slot = slots_[index(piece_hash)];
        slot = {short_hash, std::uint32_t(text_.size()), std::uint32_t(ids_.size()), std::uint16_t(piece.size()),
                std::uint16_t(count)};
        text_.append(piece.data(), piece.size());
        ids_.insert(ids_.end(), ids, ids + count);
        // A short piece of many ids leaves the line of an earlier one as it is.
        if (piece.size() <= kLineBytes && !lines_.empty()) lines_[index(piece_hash)].length = 0;
    }

private:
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
    std::vector<Line> lines_;
    std::vector<Slot> slots_;
    std::string text_;
    std::vector<std::int32_t> ids_;
};

}  // namespace engine::tokenizers
