// A dense layer's weights re-laid for the frame-batched products: panels of
// 32 output rows, each stored column by column ([cols][32]), so a kernel reads
// 32 consecutive weights of one input column with whole-vector loads and keeps
// per-frame sums of 32 rows in registers. The last panel is 16 rows wide when
// no more than 16 rows remain. Rows past the layer's end are zero, as is their
// bias. When every weight is exactly a half-precision number (as in a file
// stored in half precision), the panels hold half-precision values: the same
// values in half the memory, which the products read at every frame. The
// weights are immutable after loading; the copy is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace engine::enhance {

inline constexpr std::int64_t kRnnoiseDensePanelRows = 32;

class RnnoiseDensePack {
public:
    RnnoiseDensePack() = default;
    // weight: rows x cols, row-major; bias: rows values. Half-precision
    // panels only when allowed and exact.
    RnnoiseDensePack(const float* weight, const float* bias, std::int64_t rows, std::int64_t cols,
                     bool allow_half = true);

    bool empty() const { return bias_ == nullptr; }
    bool half() const { return halves_ != nullptr; }
    std::int64_t rows() const { return rows_; }
    std::int64_t cols() const { return cols_; }
    std::int64_t panel_count() const { return panels_; }
    // Rows held by panel p (32, or 16 for a narrow last panel), padding included.
    std::int64_t panel_width(std::int64_t p) const;
    // Panel p's [cols][panel_width(p)] values, 64-byte aligned: single
    // precision (null when half()) or half precision (null unless half()).
    const float* panel(std::int64_t p) const;
    const std::uint16_t* half_panel(std::int64_t p) const;
    // The bias of the panel's rows, zero-padded to its width.
    const float* panel_bias(std::int64_t p) const;
    std::size_t bytes() const;

private:
    std::shared_ptr<float> values_;          // every panel, single precision
    std::shared_ptr<std::uint16_t> halves_;  // or half precision
    std::shared_ptr<float> bias_;            // padded
    std::int64_t rows_ = 0;
    std::int64_t cols_ = 0;
    std::int64_t panels_ = 0;
    std::int64_t padded_rows_ = 0;
};

}  // namespace engine::enhance
