/*
 * Wraps another tensor source so that each weight-normalised pair (v, g) appears as one F32 tensor
 * "<base>.weight", and the stored pair is hidden. The constructor lists the inner source once. It
 * records each pair selected by a pattern in folded_ and every remaining tensor in passthrough_,
 * and it rejects missing scales and name collisions. Every reader looks in folded_ first, then
 * passthrough_, and otherwise throws "missing tensor". A folded tensor is computed again from the
 * inner source on each read, since nothing is cached.
 */
#include "assets/weight_norm_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace engine::assets {
namespace {

// The value suffix that marks a weight-norm value tensor and the scale suffix that replaces it to
// name the paired scale.
struct NamingConvention {
    std::string_view value_suffix;
    std::string_view scale_suffix;
};

constexpr NamingConvention kConventions[] = {
    {".weight_v", ".weight_g"},
    {".parametrizations.weight.original1", ".parametrizations.weight.original0"},
};

// Suffix test against each convention in turn. For example, "conv.weight_v" matches the first
// convention, while "conv.weight" matches none and yields nullptr.
const NamingConvention* convention_of(std::string_view name) {
    for (const NamingConvention& c : kConventions) {
        if (name.size() >= c.value_suffix.size() &&
            name.compare(name.size() - c.value_suffix.size(), c.value_suffix.size(), c.value_suffix) == 0) {
            return &c;
        }
    }
    return nullptr;
}

// Throws std::invalid_argument, unlike the runtime_error used for source problems, because a
// caller passing a non-value name is a usage error.
const NamingConvention& require_convention(std::string_view name) {
    const NamingConvention* c = convention_of(name);
    if (!c) throw std::invalid_argument("not a weight-norm value tensor: " + std::string(name));
    return *c;
}

std::string missing(std::string_view name) { return "missing tensor: " + std::string(name); }

}  // namespace

bool is_weight_norm_value_name(std::string_view name) { return convention_of(name) != nullptr; }

// For example, "conv.weight_v" gives "conv" and "a.parametrizations.weight.original1" gives "a".
std::string weight_norm_base_name(std::string_view value_name) {
    const NamingConvention& c = require_convention(value_name);
    return std::string(value_name.substr(0, value_name.size() - c.value_suffix.size()));
}

// For example, "a.parametrizations.weight.original1" gives "a.parametrizations.weight.original0".
std::string weight_norm_scale_name(std::string_view value_name) {
    const NamingConvention& c = require_convention(value_name);
    return weight_norm_base_name(value_name) + std::string(c.scale_suffix);
}

// An empty shape leaves count at 1. The division test runs before each multiplication and is safe
// because a non-positive d has already thrown. For example, a count of 2^40 followed by d = 2^30
// would exceed 2^63 - 1 and throws instead of wrapping.
std::int64_t tensor_element_count(std::string_view name, const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const std::int64_t d : shape) {
        if (d <= 0) throw std::runtime_error("tensor shape contains a non-positive dimension: " + std::string(name));
        if (count > std::numeric_limits<std::int64_t>::max() / d) {
            throw std::runtime_error("tensor element count overflow: " + std::string(name));
        }
        count *= d;
    }
    return count;
}

// Both naming conventions fold to "<base>.weight". All names are collected first so that a scale
// listed after its value is still found. All folds are registered before the pass-through pass so
// that the second loop can detect collisions with them.
WeightNormFoldedTensorSource::WeightNormFoldedTensorSource(std::shared_ptr<TensorSource> inner,
                                                           std::vector<std::string> patterns)
    : inner_(std::move(inner)), patterns_(std::move(patterns)) {
    if (!inner_) throw std::invalid_argument("weight-norm fold needs a tensor source");
    const std::vector<TensorInfo> listed = inner_->list();
    std::unordered_set<std::string> names;
    for (const TensorInfo& t : listed) names.insert(t.name);

    std::unordered_set<std::string> consumed;
    for (const TensorInfo& t : listed) {
        if (!is_weight_norm_value_name(t.name)) continue;
        const std::string folded_name = weight_norm_base_name(t.name) + ".weight";
        // The pattern is tested against the folded name, not the stored one. A pair that no
        // pattern matches passes through with both of its tensors visible.
        if (!matches_pattern(folded_name)) continue;
        const std::string scale_name = weight_norm_scale_name(t.name);
        // Only pairs selected for folding need a scale.
        if (names.count(scale_name) == 0) {
            throw std::runtime_error("weight-norm fold is missing scale tensor: " + scale_name);
        }
        // Two pairs folding to one name would silently drop one of them.
        if (folded_.count(folded_name) != 0) {
            throw std::runtime_error("weight-norm fold produces a duplicate tensor: " + folded_name);
        }
        // The folded tensor keeps v's shape and is always reported as "F32", whatever dtype the
        // pair is stored in.
        folded_.emplace(folded_name, FoldedWeight{t.name, scale_name, {folded_name, "F32", t.shape}});
        consumed.insert(t.name);
        consumed.insert(scale_name);
    }
    for (const TensorInfo& t : listed) {
        // The value and scale of each folded pair are left out, so they are hidden from has, info,
        // list and the readers.
        if (consumed.count(t.name) != 0) continue;
        // A stored tensor already carrying a folded name would be shadowed.
        if (folded_.count(t.name) != 0) {
            throw std::runtime_error("weight-norm fold produces a duplicate tensor: " + t.name);
        }
        passthrough_.emplace(t.name, t);
    }
}

// Follows the same rules as tensor_name_matches_pattern: empty patterns are skipped, and a
// trailing '*' marks a prefix. An empty pattern list folds nothing.
bool WeightNormFoldedTensorSource::matches_pattern(std::string_view folded_name) const {
    for (const std::string& p : patterns_) {
        if (p.empty()) continue;
        if (p.back() == '*') {
            const std::string_view prefix(p.data(), p.size() - 1);
            if (folded_name.substr(0, prefix.size()) == prefix) return true;
        } else if (folded_name == p) {
            return true;
        }
    }
    return false;
}

// The key is copied into a std::string because folded_ is looked up by std::string.
const FoldedWeight* WeightNormFoldedTensorSource::folded(std::string_view name) const {
    const auto it = folded_.find(std::string(name));
    return it == folded_.end() ? nullptr : &it->second;
}

// Building the key can throw std::bad_alloc. Because the method is noexcept, that failure is
// reported as false.
bool WeightNormFoldedTensorSource::has(std::string_view name) const noexcept {
    try {
        const std::string key(name);
        return folded_.count(key) != 0 || passthrough_.count(key) != 0;
    } catch (...) {
        return false;
    }
}

// For a pass-through name the info is asked of the inner source again, not taken from the copy in
// passthrough_.
TensorInfo WeightNormFoldedTensorSource::info(std::string_view name) const {
    if (const FoldedWeight* w = folded(name)) return w->info;
    if (passthrough_.count(std::string(name)) != 0) return inner_->info(name);
    throw std::runtime_error(missing(name));
}

// Sorted by name so that the order does not depend on hash-map iteration.
std::vector<TensorInfo> WeightNormFoldedTensorSource::list() const {
    std::vector<TensorInfo> out;
    out.reserve(passthrough_.size() + folded_.size());
    for (const auto& entry : passthrough_) out.push_back(inner_->info(entry.first));
    for (const auto& entry : folded_) out.push_back(entry.second.info);
    std::sort(out.begin(), out.end(), [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
    return out;
}

// A folded tensor is returned as the in-memory bytes of its float values, 4 bytes per element,
// labelled with the "F32" dtype.
RawTensor WeightNormFoldedTensorSource::read_raw(std::string_view name) {
    if (const FoldedWeight* w = folded(name)) {
        const std::vector<float> values = fold_weight(*w);
        RawTensor raw{w->info.name, w->info.dtype, w->info.shape, std::vector<std::uint8_t>(values.size() * 4)};
        if (!values.empty()) std::memcpy(raw.bytes.data(), values.data(), raw.bytes.size());
        return raw;
    }
    if (passthrough_.count(std::string(name)) != 0) return inner_->read_raw(name);
    throw std::runtime_error(missing(name));
}

// Pass-through names are handed to the inner source's own visit_raw. Folded and unknown names go
// to the base TensorSource implementation.
void WeightNormFoldedTensorSource::visit_raw(std::string_view name, const RawVisitor& use) {
    if (folded(name) == nullptr && passthrough_.count(std::string(name)) != 0) {
        inner_->visit_raw(name, use);
        return;
    }
    TensorSource::visit_raw(name, use);
}

// The expected shape is checked before the costly fold and its reads of the inner source.
std::vector<float> WeightNormFoldedTensorSource::read_f32(std::string_view name, const OptionalShape& expected_shape) {
    if (const FoldedWeight* w = folded(name)) {
        check_expected_shape(name, w->info.shape, expected_shape);
        return fold_weight(*w);
    }
    if (passthrough_.count(std::string(name)) != 0) return inner_->read_f32(name, expected_shape);
    throw std::runtime_error(missing(name));
}

// has() is checked first, so an absent name yields nullopt. A shape mismatch or a bad fold still
// throws.
std::optional<std::vector<float>> WeightNormFoldedTensorSource::try_read_f32(std::string_view name,
                                                                             const OptionalShape& expected_shape) {
    if (!has(name)) return std::nullopt;
    return read_f32(name, expected_shape);
}

// Folded names are never treated as scalars here: they report "missing tensor" even though has()
// is true for them.
std::int64_t WeightNormFoldedTensorSource::read_i64_scalar(std::string_view name) {
    if (passthrough_.count(std::string(name)) != 0) return inner_->read_i64_scalar(name);
    throw std::runtime_error(missing(name));
}

// Row i is the i-th slice along the first dimension. For example, shape [4, 3, 5] gives n = 60,
// rows = 4 and d = 15. tensor_element_count runs before the division, so rows is known to be
// positive.
std::vector<float> WeightNormFoldedTensorSource::fold_weight(const FoldedWeight& weight) {
    const std::vector<std::int64_t>& shape = weight.info.shape;
    if (shape.empty()) throw std::runtime_error("weight-norm tensor shape is empty: " + weight.info.name);
    const std::int64_t rows = shape[0];
    const std::int64_t n = tensor_element_count(weight.info.name, shape);
    const std::int64_t d = n / rows;

    // Passing v's shape makes the inner source reject a value tensor whose shape differs from the
    // recorded one.
    std::vector<float> v = inner_->read_f32(weight.value_name, shape);
    const TensorInfo scale_info = inner_->info(weight.scale_name);
    // The scale may have any shape whose element count equals rows, so [4], [4, 1] and [4, 1, 1]
    // all suit four rows.
    if (tensor_element_count(weight.scale_name, scale_info.shape) != rows) {
        throw std::runtime_error("weight-norm scale tensor shape mismatch: " + weight.scale_name);
    }
    const std::vector<float> g = inner_->read_f32(weight.scale_name, scale_info.shape);
    // Guards the pointer arithmetic below in case the inner source returns a different number of
    // values than the shapes imply.
    if (static_cast<std::int64_t>(v.size()) != n || static_cast<std::int64_t>(g.size()) != rows) {
        throw std::runtime_error("weight-norm tensor size mismatch: " + weight.info.name);
    }

    // Each row is scaled in place by g[i] / ||row||, with the squares summed in double. For
    // example, row [3, 4] with g = 10 gives sum 25, norm 5 and factor 2, so the row becomes [6,
    // 8].
    for (std::int64_t i = 0; i < rows; ++i) {
        float* row = v.data() + i * d;
        double sum = 0.0;
        for (std::int64_t k = 0; k < d; ++k) sum += static_cast<double>(row[k]) * static_cast<double>(row[k]);
        const std::string where = weight.value_name + " row " + std::to_string(i);
        // A NaN anywhere in the row makes the sum NaN.
        if (std::isnan(sum)) throw std::runtime_error("weight-norm value tensor contains NaN: " + where);
        // A zero sum would divide by zero on the next lines. The NaN case has already been ruled
        // out above.
        if (!(sum > 0.0)) throw std::runtime_error("weight-norm value tensor has zero norm: " + where);
        const float norm = static_cast<float>(std::sqrt(sum));
        const float factor = g[static_cast<std::size_t>(i)] / norm;
        for (std::int64_t k = 0; k < d; ++k) row[k] = factor * row[k];
    }
    return v;
}

// Convenience wrapper that returns the folded source behind the base TensorSource pointer.
std::shared_ptr<TensorSource> make_weight_norm_folded_source(std::shared_ptr<TensorSource> inner,
                                                             std::vector<std::string> patterns) {
    return std::make_shared<WeightNormFoldedTensorSource>(std::move(inner), std::move(patterns));
}

}  // namespace engine::assets
