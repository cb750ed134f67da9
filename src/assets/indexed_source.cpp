/*
 * Reads the "weight_map" of a safetensors index, turns each distinct shard name into a path inside
 * the model directory, opens every shard up front, and wraps them in one source that sends each
 * tensor request to the shard its map entry names. Shards are opened through open_tensor_source,
 * so a shard can itself be an index. A shared TensorSourceWalk holds the stack of indexes being
 * opened; it refuses cycles and limits nesting depth. Every path check happens before the walk is
 * touched or any shard is opened.
 */
#include "assets/indexed_source.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "assets/tensor_source_factory.h"
#include "spec/file_helpers.h"

namespace engine::assets {
namespace {

namespace fs = std::filesystem;

// Whether a shard name stays inside the index's directory. Links inside the
// directory are the folder owner's business and are followed.
bool stays_inside(const std::string& name) { return spec::stays_inside_lexically(fs::path(name)); }

class IndexedTensorSource final : public TensorSource {
public:
    IndexedTensorSource(fs::path path, std::map<std::string, std::string> weight_map,
                        std::unordered_map<std::string, std::shared_ptr<TensorSource>> shards)
        : path_(std::move(path)), weight_map_(std::move(weight_map)), shards_(std::move(shards)) {}

    const fs::path& path() const override { return path_; }

    // Because the method is noexcept, any exception (such as an allocation failure while building
    // the key) becomes false. It is true only when the map names a shard, that shard was opened,
    // and the shard itself reports the tensor.
    bool has(std::string_view name) const noexcept override {
        try {
            const auto route = weight_map_.find(std::string(name));
            if (route == weight_map_.end()) return false;
            const auto shard = shards_.find(route->second);
            return shard != shards_.end() && shard->second->has(name);
        } catch (...) {
            return false;
        }
    }
    TensorInfo info(std::string_view name) const override { return route(name).info(name); }
    // Each name in the weight map is looked up through route(), so a name whose shard lacks it
    // fails in that shard's info() rather than being skipped.
    std::vector<TensorInfo> list() const override {
        std::vector<TensorInfo> out;
        out.reserve(weight_map_.size());
        for (const auto& [name, shard] : weight_map_) out.push_back(route(name).info(name));
        std::sort(out.begin(), out.end(), [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
        return out;
    }
    void release() override {
        for (auto& [name, shard] : shards_) shard->release();
    }
    RawTensor read_raw(std::string_view name) override { return route(name).read_raw(name); }
    void visit_raw(std::string_view name, const RawVisitor& use) override { route(name).visit_raw(name, use); }
    std::vector<float> read_f32(std::string_view name, const OptionalShape& expected_shape) override {
        return route(name).read_f32(name, expected_shape);
    }
    void upload(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                const std::vector<std::int64_t>& shape) override {
        route(name).upload(tensor, name, storage, shape);
    }
    void upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<std::int64_t>& shape) override {
        route(name).upload_f32(tensor, name, shape);
    }
    std::int64_t read_i64_scalar(std::string_view name) override { return route(name).read_i64_scalar(name); }

private:
    // There are two failure points: a name absent from the weight map, and a shard name with no
    // opened source. The constructor's maps come from the same weight map, so the second happens
    // only if the caller passes mismatched maps.
    TensorSource& route(std::string_view name) const {
        const auto entry = weight_map_.find(std::string(name));
        if (entry == weight_map_.end()) {
            throw std::runtime_error("missing indexed tensor route: " + std::string(name));
        }
        const auto shard = shards_.find(entry->second);
        if (shard == shards_.end()) {
            throw std::runtime_error("missing indexed tensor shard source: " + entry->second);
        }
        return *shard->second;
    }

    fs::path path_;
    std::map<std::string, std::string> weight_map_;
    // Keyed by the shard name as the weight map spells it.
    std::unordered_map<std::string, std::shared_ptr<TensorSource>> shards_;
};

// The lexical check runs first, so a name such as "../x.safetensors" is refused without touching
// the filesystem. The result is weakly canonical: for directory "/m" and name "a.safetensors" it
// is "/m/a.safetensors" with any links resolved.
fs::path shard_path(const fs::path& directory, const std::string& name) {
    if (!stays_inside(name)) {
        throw std::runtime_error("indexed tensor shard is outside the model directory: " + name);
    }
    const fs::path joined = directory / name;
    if (!spec::is_regular_file_path(joined)) {
        throw std::runtime_error("missing indexed tensor shard: " + joined.string());
    }
    return fs::weakly_canonical(joined);
}

}  // namespace

// If "weight_map" is absent, or a shard value is not a string, the JSON layer throws. An index
// that lists no tensors is refused, so every source built from it routes at least one name.
std::map<std::string, std::string> read_index_weight_map(const fs::path& index_path) {
    const spec::JsonValue document = spec::read_json_file(index_path);
    std::map<std::string, std::string> weight_map;
    for (const auto& [name, shard] : document.at("weight_map").as_object()) {
        weight_map.emplace(name, shard.as_string());
    }
    if (weight_map.empty()) {
        throw std::runtime_error("indexed tensor source has an empty weight_map: " + index_path.string());
    }
    return weight_map;
}

// The set both removes duplicates and orders the names: {"a":"s2","b":"s1","c":"s2"} yields the
// paths of s1 then s2.
std::vector<fs::path> resolve_index_shards(const fs::path& directory,
                                           const std::map<std::string, std::string>& weight_map) {
    std::set<std::string> names;
    for (const auto& [tensor, shard] : weight_map) names.insert(shard);
    std::vector<fs::path> out;
    for (const std::string& name : names) out.push_back(shard_path(directory, name));
    return out;
}

std::vector<fs::path> list_index_shards(const fs::path& index_path, const fs::path& directory) {
    return resolve_index_shards(directory, read_index_weight_map(index_path));
}

std::shared_ptr<TensorSource> open_indexed_tensor_source(const fs::path& index_path, const fs::path& directory) {
    TensorSourceWalk walk;
    return open_indexed_tensor_source(index_path, directory, walk);
}

std::shared_ptr<TensorSource> open_indexed_tensor_source(const fs::path& index_path, const fs::path& directory,
                                                         TensorSourceWalk& walk) {
    // The key is canonical, so the same index reached through "./x.json" and "x.json" is
    // recognised as one entry.
    const fs::path key = fs::weakly_canonical(index_path);
    if (std::find(walk.open_indexes.begin(), walk.open_indexes.end(), key) != walk.open_indexes.end()) {
        throw std::runtime_error("indexed tensor source names itself, directly or through nested indexes: " +
                                 index_path.string());
    }
    // With four indexes already open, a fifth is refused, so at most kMaxTensorIndexDepth are ever
    // open together.
    if (walk.open_indexes.size() >= kMaxTensorIndexDepth) {
        throw std::runtime_error("indexed tensor sources nest more than " + std::to_string(kMaxTensorIndexDepth) +
                                 " deep: " + index_path.string());
    }
    std::map<std::string, std::string> weight_map = read_index_weight_map(index_path);
    std::set<std::string> names;
    for (const auto& [tensor, shard] : weight_map) names.insert(shard);
    std::vector<std::pair<std::string, fs::path>> resolved;
    // Every shard path is resolved before the key is pushed. A bad shard name therefore throws
    // before the walk changes.
    for (const std::string& name : names) resolved.emplace_back(name, shard_path(directory, name));
    // The key is pushed before the shards are opened, so a shard that leads back to this index
    // finds it and throws. It is popped afterwards, so two sibling shards may both reach the same
    // nested index.
    walk.open_indexes.push_back(key);
    std::unordered_map<std::string, std::shared_ptr<TensorSource>> shards;
    for (const auto& [name, path] : resolved) shards.emplace(name, open_tensor_source(path, walk));
    walk.open_indexes.pop_back();
    // The source reports the index path as the caller spelled it, not the canonical key.
    return std::make_shared<IndexedTensorSource>(index_path, std::move(weight_map), std::move(shards));
}

float json_member_float(const spec::JsonValue& object, const std::string& key) { return object.at(key).as_float(); }

std::int64_t json_member_int64(const spec::JsonValue& object, const std::string& key) {
    return object.at(key).as_int64();
}

std::vector<std::int64_t> json_member_int64_array(const spec::JsonValue& object, const std::string& key) {
    return spec::json_int64_array(object.at(key));
}

}  // namespace engine::assets
