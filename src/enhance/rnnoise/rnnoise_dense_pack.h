// A dense layer's weights re-laid for the frame-batched products: panels of
// 32 output rows, each stored column by column ([cols][32]), so a kernel reads
// 32 consecutive weights of one input column with whole-vector loads and keeps
// per-frame sums of 32 rows in registers. The last panel is 16 rows wide when
// no more than 16 rows remain. Rows past the layer's end are zero, as is their
// bias. The weights are immutable after loading; the copy is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace engine::enhance {

inline constexpr std::int64_t kRnnoiseDensePanelRows = 32;

class RnnoiseDensePack {
public:
    RnnoiseDensePack() = default;
    // weight: rows x cols, row-major; bias: rows values.
    RnnoiseDensePack(const float* weight, const float* bias, std::int64_t rows, std::int64_t cols);

    bool empty() const { return values_ == nullptr; }
    std::int64_t rows() const { return rows_; }
    std::int64_t cols() const { return cols_; }
    std::int64_t panel_count() const { return panels_; }
    // Rows held by panel p (32, or 16 for a narrow last panel), padding included.
    std::int64_t panel_width(std::int64_t p) const;
    // Panel p's [cols][panel_width(p)] values, 64-byte aligned.
    const float* panel(std::int64_t p) const;
    // The bias of the panel's rows, zero-padded to its width.
    const float* panel_bias(std::int64_t p) const;
    std::size_t bytes() const;

private:
    std::shared_ptr<float> values_;  // every panel, then the padded bias
    std::int64_t rows_ = 0;
    std::int64_t cols_ = 0;
    std::int64_t panels_ = 0;
    std::int64_t padded_rows_ = 0;
};

}  // namespace engine::enhance
