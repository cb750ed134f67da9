#pragma once
// The symbols and merges of a BPE vocabulary, for merging by integer ids.
// Every text that takes part in a merge (either side, or the merged result)
// is a symbol with a dense id; the merge table maps a pair of symbol ids,
// packed into one 64-bit key, to the merge's rank and the id of the merged
// symbol.

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/large_page_memory.h"

namespace engine::tokenizers {

class BpeSymbolTable {
public:
    // Texts are copied into `arena`, which must outlive the table.
    explicit BpeSymbolTable(std::pmr::memory_resource* arena) : arena_(arena) {}

    // The id of the text, added when it is new.
    std::int32_t intern(std::string_view text);
    // The id of the text, or -1.
    std::int32_t find(std::string_view text) const;
    std::string_view text(std::int32_t id) const { return texts_[std::size_t(id)]; }
    std::size_t size() const { return texts_.size(); }
    // Room for `count` texts without growing.
    void reserve(std::size_t count);

private:
    // Open addressing on the texts' hashes; id -1 marks a free slot.
    struct Slot {
        std::uint32_t hash;
        std::int32_t id;
    };
    static std::uint64_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }
    // The slot holding the text, or the free slot where it belongs.
    std::size_t slot_of(std::string_view text, std::uint64_t hash) const;
    void rehash(std::size_t slot_count);

    std::pmr::memory_resource* arena_;
    // Megabytes probed at random while loading: on large pages.
    std::pmr::vector<Slot> slots_{runtime::large_page_resource()};
    std::pmr::vector<std::string_view> texts_{runtime::large_page_resource()};
};

class BpeMergeTable {
public:
    struct Merge {
        std::int32_t rank;    // a lower rank merges first; -1 for no merge
        std::int32_t result;  // symbol id of the merged text
        std::int32_t token;   // token id of the merged text, -1 for none
    };

    // The pairs of one text come back again and again, and the whole table is
    // too large to stay in the processor's caches: a small direct-mapped table
    // of the pairs looked up last, for one caller at a time.
    class RecentPairs {
    public:
        // The merge of the pair, rank -1 when there is none.
        Merge find(const BpeMergeTable& table, std::int32_t left, std::int32_t right) {
            if (is_dense(left, right)) return table.dense_merge(left, right);
            if (entries_.empty()) entries_.assign(kEntries, Entry{kEmpty, {-1, -1, -1}});
            const std::uint64_t key = pack(left, right);
            Entry& entry = entries_[index(key)];
            if (entry.key != key) {
                const Merge* merge = table.find(left, right);
                entry = {key, merge != nullptr ? *merge : Merge{-1, -1, -1}};
            }
            return entry.merge;
        }
        // Starts loading what finding the pair will read.
        void prefetch(const BpeMergeTable& table, std::int32_t left, std::int32_t right) const {
            if (is_dense(left, right)) return;
            const std::uint64_t key = pack(left, right);
            if (!entries_.empty()) __builtin_prefetch(&entries_[index(key)]);
            table.prefetch(key);
        }

    private:
        static constexpr unsigned kBits = 13;
        static constexpr std::size_t kEntries = std::size_t(1) << kBits;
        static std::size_t index(std::uint64_t key) {
            return std::size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
        }
        struct Entry {
            std::uint64_t key;
            Merge merge;
        };
        std::vector<Entry> entries_;
    };

    // Adds the merge of the pair (symbol ids, >= 0; its token is set later by
    // assign_tokens) unless the pair is there; returns whether it was added.
    bool insert(std::int32_t left, std::int32_t right, std::int32_t rank, std::int32_t result);
    // The merge of the pair, or nullptr.
    const Merge* find(std::int32_t left, std::int32_t right) const {
        if (is_dense(left, right)) {
            if (dense_.empty()) return nullptr;
            const Merge& merge = dense_[dense_index(left, right)];
            return merge.rank >= 0 ? &merge : nullptr;
        }
        const std::uint64_t key = pack(left, right);
        if (!may_hold(key)) return nullptr;
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.left == std::uint32_t(left) && slot.right == std::uint32_t(right)) return &slot.merge;
            if (slot.left == kFree) return nullptr;
        }
    }
    std::size_t size() const { return size_; }
    // Room for `count` pairs without growing.
    void reserve(std::size_t count);
    // Sets the token of every merge from the token ids of the symbols.
    void assign_tokens(const std::vector<std::int32_t>& symbol_tokens);

    // Symbols below this id pair up in a plain array: the first merges of a
    // byte-level piece join byte symbols, which a tokenizer numbers first.
    static constexpr std::int32_t kDenseSymbols = 256;
    static bool is_dense(std::int32_t left, std::int32_t right) {
        return (std::uint32_t(left) | std::uint32_t(right)) < std::uint32_t(kDenseSymbols);
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t(0);
    static std::size_t dense_index(std::int32_t left, std::int32_t right) {
        return std::size_t(left) * kDenseSymbols + std::size_t(right);
    }
    Merge dense_merge(std::int32_t left, std::int32_t right) const {
        return dense_.empty() ? Merge{-1, -1, -1} : dense_[dense_index(left, right)];
    }
    static constexpr std::uint32_t kFree = ~std::uint32_t(0);
    // 20 bytes: a pair's merge comes in with its key.
    struct Slot {
        std::uint32_t left;
        std::uint32_t right;
        Merge merge;
    };
    static std::uint64_t pack(std::int32_t left, std::int32_t right) {
        return (std::uint64_t(std::uint32_t(left)) << 32) | std::uint32_t(right);
    }
    std::size_t slot_of(std::uint64_t key) const { return std::size_t((key * 0x9E3779B97F4A7C15ull) >> shift_); }
    // Most pairs of a text do not merge, and finding that out in the table
    // would miss the caches: a filter of two bits per pair in one word, small
    // enough to stay cached, answers most of them.
    std::uint64_t filter_bits(std::uint64_t key, std::size_t& word) const {
        std::uint64_t h = key * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 29;
        word = std::size_t(h >> filter_shift_);
        return (std::uint64_t(1) << (h & 63)) | (std::uint64_t(1) << ((h >> 6) & 63));
    }
    void prefetch(std::uint64_t key) const {
        if (filter_.empty()) return;
        std::size_t word = 0;
        filter_bits(key, word);
        __builtin_prefetch(&filter_[word]);
        __builtin_prefetch(&slots_[slot_of(key)]);
    }
    bool may_hold(std::uint64_t key) const {
        if (filter_.empty()) return false;
        std::size_t word = 0;
        const std::uint64_t bits = filter_bits(key, word);
        return (filter_[word] & bits) == bits;
    }
    void add_to_filter(std::uint64_t key) {
        std::size_t word = 0;
        const std::uint64_t bits = filter_bits(key, word);
        filter_[word] |= bits;
    }
    void rehash(std::size_t slot_count);

    std::vector<Merge> dense_;  // kDenseSymbols squared, rank -1 for no merge
    std::vector<std::uint64_t> filter_;
    unsigned filter_shift_ = 64;
    // Several megabytes probed at random: on large pages, so that the probes
    // miss the TLB less.
    std::pmr::vector<Slot> slots_{runtime::large_page_resource()};
    std::size_t size_ = 0;
    std::size_t hashed_ = 0;  // pairs in slots_
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
};

}  // namespace engine::tokenizers
