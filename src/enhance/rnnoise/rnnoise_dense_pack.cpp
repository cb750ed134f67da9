#include "enhance/rnnoise/rnnoise_dense_pack.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace engine::enhance {
namespace {

constexpr std::align_val_t kAlignment{64};

std::shared_ptr<float> aligned_zeros(std::size_t count) {
    auto* values = static_cast<float*>(::operator new(count * sizeof(float), kAlignment));
    std::fill(values, values + count, 0.0f);
    return std::shared_ptr<float>(values, [](float* p) { ::operator delete(p, kAlignment); });
}

}  // namespace

RnnoiseDensePack::RnnoiseDensePack(const float* weight, const float* bias, std::int64_t rows, std::int64_t cols) {
    // Far above any RNNoise layer; keeps every offset below well inside size_t.
    constexpr std::int64_t kMaxSide = std::int64_t{1} << 20;
    if (weight == nullptr || bias == nullptr || rows < 1 || cols < 1 || rows > kMaxSide || cols > kMaxSide) {
        throw std::invalid_argument("RNNoise tensor size mismatch: dense weight");
    }
    rows_ = rows;
    cols_ = cols;
    const std::int64_t half = kRnnoiseDensePanelRows / 2;
    padded_rows_ = (rows + half - 1) / half * half;
    panels_ = (padded_rows_ + kRnnoiseDensePanelRows - 1) / kRnnoiseDensePanelRows;
    values_ = aligned_zeros(static_cast<std::size_t>(padded_rows_ * cols + padded_rows_));
    float* out = values_.get();
    for (std::int64_t p = 0; p < panels_; ++p) {
        const std::int64_t width = panel_width(p);
        const std::int64_t row0 = p * kRnnoiseDensePanelRows;
        const std::int64_t valid = std::min(width, rows - row0);
        float* dst = out + row0 * cols;
        for (std::int64_t r = 0; r < valid; ++r) {
            const float* src = weight + (row0 + r) * cols;
            for (std::int64_t c = 0; c < cols; ++c) dst[c * width + r] = src[c];
        }
    }
    std::copy(bias, bias + rows, out + padded_rows_ * cols);
}

std::int64_t RnnoiseDensePack::panel_width(std::int64_t p) const {
    return std::min(kRnnoiseDensePanelRows, padded_rows_ - p * kRnnoiseDensePanelRows);
}

const float* RnnoiseDensePack::panel(std::int64_t p) const {
    return values_.get() + p * kRnnoiseDensePanelRows * cols_;
}

const float* RnnoiseDensePack::panel_bias(std::int64_t p) const {
    return values_.get() + padded_rows_ * cols_ + p * kRnnoiseDensePanelRows;
}

std::size_t RnnoiseDensePack::bytes() const {
    return static_cast<std::size_t>(padded_rows_ * cols_ + padded_rows_) * sizeof(float);
}

}  // namespace engine::enhance
