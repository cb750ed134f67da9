/*
 * Builds the two hash tables behind BPE merging. The symbol table interns texts into dense ids
 * using open addressing and linear probing. The merge table maps a pair of symbol ids to its rank,
 * result and token. Both tables grow by doubling and reinserting every entry whenever an insert
 * would push them past three quarters full, which keeps a free slot for each probe loop to stop
 * at. Merges are inserted with only their result symbol, so assign_tokens must run after all
 * inserts to fill in each merge's token.
 */
#include "tokenizers/bpe_merge_table.h"

#include <cstring>

namespace engine::tokenizers {

// The slot count is a power of two, so masking wraps the probe. The loop has no bound and relies
// on growth keeping a free slot. Only the upper 32 bits of the hash are stored, so a match on them
// is confirmed by comparing the text.
std::size_t BpeSymbolTable::slot_of(std::string_view text, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const auto short_hash = std::uint32_t(hash >> 32);
    for (std::size_t i = std::size_t(hash) & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.id < 0 || (slot.hash == short_hash && texts_[std::size_t(slot.id)] == text)) return i;
    }
}

std::int32_t BpeSymbolTable::find(std::string_view text) const {
    if (slots_.empty()) return -1;
    return slots_[slot_of(text, hash_of(text))].id;
}

// Slots at most three quarters full.
std::int32_t BpeSymbolTable::intern(std::string_view text) {
    // Growing before probing keeps the texts plus the new one within three quarters of the slots.
    // With 64 slots the 48th text fits, but the 49th (4*49 = 196 > 192) doubles the table to 128
    // first.
    if (4 * (texts_.size() + 1) > 3 * slots_.size()) rehash(slots_.empty() ? 64 : 2 * slots_.size());
    const std::uint64_t hash = hash_of(text);
    Slot& slot = slots_[slot_of(text, hash)];
    if (slot.id >= 0) return slot.id;
    // texts_ keeps a view of this arena copy rather than of the caller's text, so the caller's
    // buffer may go away once intern returns.
    char* copy = static_cast<char*>(arena_->allocate(text.size() + 1, 1));
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    // The new id is the index the view is about to take in texts_, which is how text(id) finds it.
    slot = {std::uint32_t(hash >> 32), std::int32_t(texts_.size())};
    texts_.emplace_back(copy, text.size());
    return slot.id;
}

void BpeSymbolTable::reserve(std::size_t count) {
    texts_.reserve(count);
    std::size_t slots = 64;
    while (3 * slots < 4 * count) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
}

void BpeSymbolTable::rehash(std::size_t slot_count) {
    // Slots are rebuilt from texts_, which holds the texts in id order, so ids stay the same
    // across growth.
    slots_.assign(slot_count, Slot{0, -1});
    const std::size_t mask = slot_count - 1;
    for (std::size_t id = 0; id < texts_.size(); ++id) {
        const std::uint64_t hash = hash_of(texts_[id]);
        std::size_t i = std::size_t(hash) & mask;
        while (slots_[i].id >= 0) i = (i + 1) & mask;
        slots_[i] = {std::uint32_t(hash >> 32), std::int32_t(id)};
    }
}

// Slots at most three quarters full; the filter has eight bits per slot.
// Pairs of dense symbols are kept in the plain array only.
bool BpeMergeTable::insert(std::int32_t left, std::int32_t right, std::int32_t rank, std::int32_t result) {
    if (is_dense(left, right)) {
        // The 65536-entry array is allocated at the first pair below kDenseSymbols.
        if (dense_.empty()) dense_.assign(std::size_t(kDenseSymbols) * kDenseSymbols, Merge{-1, -1, -1});
        Merge& merge = dense_[dense_index(left, right)];
        // A rank already present means the pair is there, so the first insert of a pair wins.
        if (merge.rank >= 0) return false;
        merge = {rank, result, -1};
        ++size_;
        return true;
    }
    // This uses the same growth rule as the symbol table, but counts hashed_ only, since dense
    // pairs take no slot.
    if (4 * (hashed_ + 1) > 3 * slots_.size()) rehash(slots_.empty() ? 64 : 2 * slots_.size());
    const std::uint64_t key = pack(left, right);
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
        Slot& slot = slots_[i];
        if (slot.left == std::uint32_t(left) && slot.right == std::uint32_t(right)) return false;
        if (slot.left == kFree) {
            slot = {std::uint32_t(left), std::uint32_t(right), {rank, result, -1}};
            ++size_;
            ++hashed_;
            // Every hashed pair sets its filter bits, so may_hold in find never turns away a pair
            // that is present.
            add_to_filter(key);
            return true;
        }
    }
}

void BpeMergeTable::reserve(std::size_t count) {
    std::size_t slots = 64;
    while (3 * slots < 4 * count) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
}

void BpeMergeTable::assign_tokens(const std::vector<std::int32_t>& symbol_tokens) {
    // symbol_tokens is indexed by result without a check, so it must cover every result id.
    for (Slot& slot : slots_)
        if (slot.left != kFree) slot.merge.token = symbol_tokens[std::size_t(slot.merge.result)];
    for (Merge& merge : dense_)
        if (merge.rank >= 0) merge.token = symbol_tokens[std::size_t(merge.result)];
}

void BpeMergeTable::rehash(std::size_t slot_count) {
    // Fresh all-free slots are swapped in and the old ones walked for reinsertion; the allocator
    // is passed along so the slots stay on the same memory resource.
    std::pmr::vector<Slot> old(slot_count, Slot{kFree, kFree, {-1, -1, -1}}, slots_.get_allocator());
    old.swap(slots_);
    mask_ = slot_count - 1;
    shift_ = 64;
    // shift_ becomes 64 minus log2 of the slot count, so slot_of takes the top bits of the
    // multiplied key; 64 slots give a shift of 58.
    for (std::size_t n = slot_count; n > 1; n >>= 1) --shift_;
    // There is one 64-bit filter word per eight slots. A shift three larger picks the word from
    // the top bits, so 64 slots give 8 words and a shift of 61.
    filter_.assign(slot_count / 8, 0);
    filter_shift_ = shift_ + 3;
    for (const Slot& slot : old) {
        if (slot.left == kFree) continue;
        const std::uint64_t key = (std::uint64_t(slot.left) << 32) | slot.right;
        std::size_t i = slot_of(key);
        while (slots_[i].left != kFree) i = (i + 1) & mask_;
        slots_[i] = slot;
        add_to_filter(key);
    }
}

}  // namespace engine::tokenizers
