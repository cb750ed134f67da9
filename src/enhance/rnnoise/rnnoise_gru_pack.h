// A copy of a recurrent weight matrix laid out for the per-frame products:
// rows in blocks of 96, each block stored column by column, so one step
// streams the matrix once, in order, and a vector of 16 (or 8) consecutive
// rows of a column is one load. Half precision when every value converts to
// it and back unchanged (the half-size copy stays in the core's L2 cache
// across the frames of a chunk), else single precision.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace engine::enhance {

// Storage on 64-byte boundaries: with the copy's layout, no vector load of
// the kernels then straddles two cache lines.
template <typename T>
struct RnnoiseCacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};
    RnnoiseCacheLineAllocator() = default;
    template <typename U>
    RnnoiseCacheLineAllocator(const RnnoiseCacheLineAllocator<U>& /*other*/) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
    void deallocate(T* p, std::size_t /*n*/) { ::operator delete(p, kAlignment); }
    friend bool operator==(const RnnoiseCacheLineAllocator&, const RnnoiseCacheLineAllocator&) { return true; }
    friend bool operator!=(const RnnoiseCacheLineAllocator&, const RnnoiseCacheLineAllocator&) { return false; }
};

enum class RnnoiseGruWeightKind { F32, F16 };

struct RnnoiseGruPack {
    static constexpr std::int64_t kRowGroup = 16;   // rows are padded to a multiple of this with zeros
    static constexpr std::int64_t kBlockRows = 96;  // rows of a block (the last one may have fewer)

    RnnoiseGruWeightKind kind = RnnoiseGruWeightKind::F32;
    std::int64_t hidden = 0;  // columns; 0 when there is no copy
    std::vector<std::uint16_t, RnnoiseCacheLineAllocator<std::uint16_t>> f16;
    std::vector<float, RnnoiseCacheLineAllocator<float>> f32;

    std::int64_t padded_rows() const { return (3 * hidden + kRowGroup - 1) / kRowGroup * kRowGroup; }
    // Rows of the block holding `row`.
    std::int64_t block_rows(std::int64_t row) const {
        return std::min(kBlockRows, padded_rows() - row / kBlockRows * kBlockRows);
    }
    // Index of (row, col) in the copy.
    std::size_t offset(std::int64_t row, std::int64_t col) const {
        const std::int64_t first = row / kBlockRows * kBlockRows;
        return static_cast<std::size_t>(first * hidden + col * block_rows(row) + (row - first));
    }
    bool holds(std::int64_t columns) const {
        const std::size_t size = static_cast<std::size_t>(padded_rows() * hidden);
        return hidden > 0 && hidden == columns &&
               (kind == RnnoiseGruWeightKind::F16 ? f16.size() == size : f32.size() == size);
    }
};

// The copy of a row-major [3H, H] matrix (3H * H values); no copy when the
// count is not of that form.
RnnoiseGruPack rnnoise_pack_gru_weights(const std::vector<float>& values);

}  // namespace engine::enhance
