#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assets/tensor_source.h"

namespace engine::assets {

// True for "<base>.weight_v" and "<base>.parametrizations.weight.original1".
bool is_weight_norm_value_name(std::string_view name);
// The matching scale name ("<base>.weight_g" / "...original0"); throws
// "not a weight-norm value tensor: <name>" for other names.
std::string weight_norm_scale_name(std::string_view value_name);
std::string weight_norm_base_name(std::string_view value_name);

// Product of the dimensions (1 for a scalar); rejects non-positive dimensions
// and int64 overflow.
std::int64_t tensor_element_count(std::string_view name, const std::vector<std::int64_t>& shape);

struct FoldedWeight {
    std::string value_name;
    std::string scale_name;
    TensorInfo info;
};

// Presents weight-normalised pairs (v, g) as one F32 "<base>.weight" tensor
// holding w = g * v / ||v|| per output row, and hides the stored pair. Only
// pairs whose folded name matches a pattern are folded: an exact name, or a
// prefix ending in "*". Every other tensor passes through.
class WeightNormFoldedTensorSource : public TensorSource {
public:
    WeightNormFoldedTensorSource(std::shared_ptr<TensorSource> inner, std::vector<std::string> patterns);

    const std::filesystem::path& path() const override { return inner_->path(); }
    bool has(std::string_view name) const noexcept override;
    TensorInfo info(std::string_view name) const override;
    std::vector<TensorInfo> list() const override;
    void release() override { inner_->release(); }
    RawTensor read_raw(std::string_view name) override;
    void visit_raw(std::string_view name, const RawVisitor& use) override;
    std::vector<float> read_f32(std::string_view name, const OptionalShape& expected_shape = std::nullopt) override;
    std::optional<std::vector<float>> try_read_f32(std::string_view name,
                                                   const OptionalShape& expected_shape = std::nullopt) override;
    std::int64_t read_i64_scalar(std::string_view name) override;

    bool matches_pattern(std::string_view folded_name) const;

private:
    const FoldedWeight* folded(std::string_view name) const;
    std::vector<float> fold_weight(const FoldedWeight& weight);

    std::shared_ptr<TensorSource> inner_;
    std::vector<std::string> patterns_;
    std::unordered_map<std::string, TensorInfo> passthrough_;
    std::unordered_map<std::string, FoldedWeight> folded_;
};

std::shared_ptr<TensorSource> make_weight_norm_folded_source(std::shared_ptr<TensorSource> inner,
                                                             std::vector<std::string> patterns);

}  // namespace engine::assets
