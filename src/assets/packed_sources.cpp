/*
 * Joins several tensor sources into one name space, and narrows one source down to the tensors
 * under a prefix. CompositeTensorSource builds a route table in its constructor that maps each
 * full name "prefix/inner" to the index of its part and to that part's own name. Every accessor
 * resolves the name through lookup, forwards to that part, and renames returned records back to
 * the name the caller used. PrefixedTensorSourceView works the other way: its constructor scans
 * the wrapped source's list once for names under "prefix/" and stores local-to-full pairs that
 * every call maps through. Names are resolved only from the table built in each constructor, and
 * both prefixes go through normalize_tensor_prefix.
 */
#include "assets/packed_sources.h"

#include <algorithm>
#include <stdexcept>

namespace engine::assets {
namespace {

// An empty prefix leaves the name unchanged, so a part packed without a prefix puts its names at
// top level. For example, "enc" and "w" give "enc/w".
std::string full_name(const std::string& prefix, const std::string& inner) {
    return prefix.empty() ? inner : prefix + "/" + inner;
}

// Both list methods fill from unordered maps, whose iteration order is unspecified, so sorting by
// name gives callers a stable order.
void sort_by_name(std::vector<TensorInfo>& infos) {
    std::sort(infos.begin(), infos.end(), [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
}

// The record is taken by value and only its name is overwritten, so data read under an inner or
// full name is reported under the name the caller asked for.
template <typename T>
T renamed(T record, std::string_view name) {
    record.name = std::string(name);
    return record;
}

}  // namespace

// Only leading and trailing slashes are removed, so inner runs such as "a//b" stay as they are.
// For example, "\\a\\b/" becomes "/a/b/" and then "a/b". An empty or all-slash prefix returns an
// empty string.
std::string normalize_tensor_prefix(std::string_view prefix) {
    std::string out(prefix);
    std::replace(out.begin(), out.end(), '\\', '/');
    const std::size_t first = out.find_first_not_of('/');
    if (first == std::string::npos) return {};
    const std::size_t last = out.find_last_not_of('/');
    return out.substr(first, last - first + 1);
}

CompositeTensorSource::CompositeTensorSource(std::filesystem::path path, std::vector<Part> parts)
    : path_(std::move(path)), parts_(std::move(parts)) {
    // The index i is stored in each route, so the order of parts_ must not change after
    // construction.
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        std::string& prefix = parts_[i].first;
        prefix = normalize_tensor_prefix(prefix);
        // The check runs after normalizing, so "/./" is caught as ".". Any ".." substring is
        // refused, including one inside a name such as "a..b".
        if (prefix == "." || prefix.find("..") != std::string::npos) {
            throw std::runtime_error("invalid packed GGUF tensor prefix: " + prefix);
        }
        if (!parts_[i].second) {
            throw std::runtime_error("packed tensor source requires a source");
        }
        // Clashes across parts throw. For example, a part with an empty prefix that holds "enc/w"
        // and a part "enc" that holds "w" both yield "enc/w".
        for (const TensorInfo& tensor : parts_[i].second->list()) {
            std::string name = full_name(prefix, tensor.name);
            if (routes_.count(name) != 0) {
                throw std::runtime_error("duplicate packed GGUF tensor name: " + name);
            }
            routes_.emplace(std::move(name), PackedTensorRoute{i, tensor.name});
        }
    }
}

// Building the std::string key can throw bad_alloc even though the function is noexcept, so any
// such failure is reported as not found.
const PackedTensorRoute* CompositeTensorSource::find(std::string_view name) const noexcept {
    try {
        const auto it = routes_.find(std::string(name));
        return it == routes_.end() ? nullptr : &it->second;
    } catch (...) {
        return nullptr;
    }
}

// The returned references point into parts_ and routes_, and stay valid only while this object
// lives.
std::pair<TensorSource&, const std::string&> CompositeTensorSource::lookup(std::string_view name) const {
    const PackedTensorRoute* route = find(name);
    if (route == nullptr) {
        throw std::runtime_error("missing packed tensor: " + std::string(name));
    }
    return {*parts_[route->source_index].second, route->inner_name};
}

bool CompositeTensorSource::has(std::string_view name) const noexcept { return find(name) != nullptr; }

TensorInfo CompositeTensorSource::info(std::string_view name) const {
    auto [source, inner] = lookup(name);
    return renamed(source.info(inner), name);
}

// Each entry is fetched through info, so every listed tensor costs one route lookup plus a call to
// the part's info, and comes back renamed.
std::vector<TensorInfo> CompositeTensorSource::list() const {
    std::vector<TensorInfo> out;
    out.reserve(routes_.size());
    for (const auto& [name, route] : routes_) out.push_back(info(name));
    sort_by_name(out);
    return out;
}

// Routes are kept after release, so has and list still answer from the table built at
// construction.
void CompositeTensorSource::release() {
    for (Part& part : parts_) part.second->release();
}

RawTensor CompositeTensorSource::read_raw(std::string_view name) {
    auto [source, inner] = lookup(name);
    return renamed(source.read_raw(inner), name);
}

// Unlike read_raw, nothing is renamed here, because the visitor is handed straight to the part.
void CompositeTensorSource::visit_raw(std::string_view name, const RawVisitor& use) {
    auto [source, inner] = lookup(name);
    source.visit_raw(inner, use);
}

std::vector<float> CompositeTensorSource::read_f32(std::string_view name, const OptionalShape& expected_shape) {
    auto [source, inner] = lookup(name);
    return source.read_f32(inner, expected_shape);
}

void CompositeTensorSource::upload(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                                   const std::vector<std::int64_t>& shape) {
    auto [source, inner] = lookup(name);
    source.upload(tensor, inner, storage, shape);
}

// This forwards to the part's generic upload with f32 storage, not to the part's own upload_f32.
void CompositeTensorSource::upload_f32(ggml_tensor* tensor, std::string_view name,
                                       const std::vector<std::int64_t>& shape) {
    auto [source, inner] = lookup(name);
    source.upload(tensor, inner, TensorStorageType::f32, shape);
}

std::int64_t CompositeTensorSource::read_i64_scalar(std::string_view name) {
    auto [source, inner] = lookup(name);
    return source.read_i64_scalar(inner);
}

// Throws for a null source, for a prefix that normalizes to empty (such as "/"), and for a prefix
// with no tensors under it.
PrefixedTensorSourceView::PrefixedTensorSourceView(std::shared_ptr<TensorSource> source, std::string_view prefix)
    : source_(std::move(source)), prefix_(normalize_tensor_prefix(prefix)) {
    if (!source_) {
        throw std::runtime_error("prefixed tensor source requires a source");
    }
    if (prefix_.empty()) {
        throw std::runtime_error("packed tensor source prefix is empty");
    }
    const std::string head = prefix_ + "/";
    for (const TensorInfo& tensor : source_->list()) {
        // Matching includes the trailing slash, so prefix "enc" does not take "encoder/w".
        // "enc/attn/w" is stored under the local name "attn/w".
        if (tensor.name.compare(0, head.size(), head) == 0) {
            names_.emplace(tensor.name.substr(head.size()), tensor.name);
        }
    }
    if (names_.empty()) {
        throw std::runtime_error("packed GGUF namespace does not exist: " + prefix_);
    }
}

const std::string* PrefixedTensorSourceView::find(std::string_view name) const noexcept {
    try {
        const auto it = names_.find(std::string(name));
        return it == names_.end() ? nullptr : &it->second;
    } catch (...) {
        return nullptr;
    }
}

const std::string& PrefixedTensorSourceView::lookup(std::string_view name) const {
    const std::string* full = find(name);
    if (full == nullptr) {
        throw std::runtime_error("missing tensor in namespace " + prefix_ + ": " + std::string(name));
    }
    return *full;
}

bool PrefixedTensorSourceView::has(std::string_view name) const noexcept { return find(name) != nullptr; }

TensorInfo PrefixedTensorSourceView::info(std::string_view name) const {
    return renamed(source_->info(lookup(name)), name);
}

std::vector<TensorInfo> PrefixedTensorSourceView::list() const {
    std::vector<TensorInfo> out;
    out.reserve(names_.size());
    for (const auto& [local, full] : names_) out.push_back(renamed(source_->info(full), local));
    sort_by_name(out);
    return out;
}

RawTensor PrefixedTensorSourceView::read_raw(std::string_view name) {
    return renamed(source_->read_raw(lookup(name)), name);
}

void PrefixedTensorSourceView::visit_raw(std::string_view name, const RawVisitor& use) {
    source_->visit_raw(lookup(name), use);
}

std::vector<float> PrefixedTensorSourceView::read_f32(std::string_view name, const OptionalShape& expected_shape) {
    return source_->read_f32(lookup(name), expected_shape);
}

void PrefixedTensorSourceView::upload(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                                      const std::vector<std::int64_t>& shape) {
    source_->upload(tensor, lookup(name), storage, shape);
}

void PrefixedTensorSourceView::upload_f32(ggml_tensor* tensor, std::string_view name,
                                          const std::vector<std::int64_t>& shape) {
    source_->upload(tensor, lookup(name), TensorStorageType::f32, shape);
}

std::int64_t PrefixedTensorSourceView::read_i64_scalar(std::string_view name) {
    return source_->read_i64_scalar(lookup(name));
}

// The emptiness test runs on the raw prefix, before normalizing. A prefix such as "/" therefore
// still reaches the view's constructor, which throws.
std::shared_ptr<TensorSource> make_prefixed_tensor_source(std::shared_ptr<TensorSource> source,
                                                          std::string_view prefix) {
    if (!source) {
        throw std::runtime_error("prefixed tensor source requires a source");
    }
    if (prefix.empty()) {
        return source;
    }
    return std::make_shared<PrefixedTensorSourceView>(std::move(source), prefix);
}

}  // namespace engine::assets
