/*
 * Builds the panel layout of a dense layer once from row-major weights. Rows are padded to a
 * multiple of 16 and split into panels of 32, with a narrow last panel of 16 when one is needed.
 * Each panel is transposed so that one input column's weights sit next to each other. The weights
 * are then stored as half precision when the conversion helper returns a copy, or as single
 * precision otherwise, with a zero-padded bias beside them. The accessors return offsets into
 * these shared buffers, which are 64-byte aligned.
 */
#include "enhance/rnnoise/rnnoise_dense_pack.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "enhance/rnnoise/rnnoise_half.h"

namespace engine::enhance {
namespace {

constexpr std::align_val_t kAlignment{64};

// Allocates count values with the aligned operator new and zero-fills them. The deleter has to use
// the matching aligned delete.
template <typename T>
std::shared_ptr<T> aligned_zeros(std::size_t count) {
    auto* values = static_cast<T*>(::operator new(count * sizeof(T), kAlignment));
    std::fill(values, values + count, T{});
    return std::shared_ptr<T>(values, [](T* p) { ::operator delete(p, kAlignment); });
}

}  // namespace

RnnoiseDensePack::RnnoiseDensePack(const float* weight, const float* bias, std::int64_t rows, std::int64_t cols,
                                   bool allow_half) {
    // Far above any RNNoise layer; keeps every offset below well inside size_t.
    constexpr std::int64_t kMaxSide = std::int64_t{1} << 20;
    if (weight == nullptr || bias == nullptr || rows < 1 || cols < 1 || rows > kMaxSide || cols > kMaxSide) {
        throw std::invalid_argument("RNNoise tensor size mismatch: dense weight");
    }
    rows_ = rows;
    cols_ = cols;
    const std::int64_t half = kRnnoiseDensePanelRows / 2;
    // Example: rows 40 pad to 48, which gives panels of 32 and 16. Rows 33 also pad to 48, and the
    // second panel then holds one real row and 15 zero rows.
    padded_rows_ = (rows + half - 1) / half * half;
    panels_ = (padded_rows_ + kRnnoiseDensePanelRows - 1) / kRnnoiseDensePanelRows;
    const auto count = static_cast<std::size_t>(padded_rows_ * cols);
    std::vector<float> panels(count, 0.0f);
    for (std::int64_t p = 0; p < panels_; ++p) {
        const std::int64_t width = panel_width(p);
        const std::int64_t row0 = p * kRnnoiseDensePanelRows;
        const std::int64_t valid = std::min(width, rows - row0);
        // Every panel before p is a full 32 rows wide, so panel p starts at row0 * cols, which is
        // the same offset panel() and half_panel() compute.
        float* dst = panels.data() + row0 * cols;
        for (std::int64_t r = 0; r < valid; ++r) {
            const float* src = weight + (row0 + r) * cols;
            for (std::int64_t c = 0; c < cols; ++c) dst[c * width + r] = src[c];
        }
    }
    const std::vector<std::uint16_t> exact =
        allow_half ? rnnoise_exact_half_copy(panels.data(), panels.size()) : std::vector<std::uint16_t>{};
    // The half path is taken only when the copy comes back non-empty. Count is at least one here,
    // so an empty result means half precision was not allowed or not used.
    if (!exact.empty()) {
        halves_ = aligned_zeros<std::uint16_t>(count);
        std::copy(exact.begin(), exact.end(), halves_.get());
    } else {
        values_ = aligned_zeros<float>(count);
        std::copy(panels.begin(), panels.end(), values_.get());
    }
    // Bias entries past rows keep the zeros from aligned_zeros, so padded rows sum to zero before
    // the activation.
    bias_ = aligned_zeros<float>(static_cast<std::size_t>(padded_rows_));
    std::copy(bias, bias + rows, bias_.get());
}

std::int64_t RnnoiseDensePack::panel_width(std::int64_t p) const {
    return std::min(kRnnoiseDensePanelRows, padded_rows_ - p * kRnnoiseDensePanelRows);
}

const float* RnnoiseDensePack::panel(std::int64_t p) const {
    return values_ != nullptr ? values_.get() + p * kRnnoiseDensePanelRows * cols_ : nullptr;
}

const std::uint16_t* RnnoiseDensePack::half_panel(std::int64_t p) const {
    return halves_ != nullptr ? halves_.get() + p * kRnnoiseDensePanelRows * cols_ : nullptr;
}

const float* RnnoiseDensePack::panel_bias(std::int64_t p) const { return bias_.get() + p * kRnnoiseDensePanelRows; }

std::size_t RnnoiseDensePack::bytes() const {
    const std::size_t weight_bytes = half() ? sizeof(std::uint16_t) : sizeof(float);
    return static_cast<std::size_t>(padded_rows_ * cols_) * weight_bytes +
           static_cast<std::size_t>(padded_rows_) * sizeof(float);
}

}  // namespace engine::enhance
