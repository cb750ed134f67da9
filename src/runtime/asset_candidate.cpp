/*
 * Finds, names and picks model files. collect_asset_candidates resolves each listed name, keeps
 * those that are regular files and ids each by its stem, or by its whole name when stems clash;
 * select_asset_candidate and find_asset_candidate then choose one by id. resolve_weights_file and
 * weights_file_candidates take a model path that is either the weights file itself or a directory
 * holding it.
 */
#include "runtime/asset_candidate.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <system_error>

#include "spec/file_helpers.h"
#include "spec/model_resources.h"

namespace engine::runtime {
namespace {

namespace fs = std::filesystem;

bool is_absolute_name(const std::string& name) {
    // Both slash styles and a drive-letter prefix such as "C:" count as absolute, on any host.
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
    return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

std::string candidate_id(const std::string& name) {
    const fs::path path(name);
    std::string stem = path.stem().string();
    return stem.empty() ? path.filename().string() : stem;
}

}  // namespace

std::vector<AssetCandidate> collect_asset_candidates(const fs::path& directory, const std::vector<std::string>& names) {
    std::vector<AssetCandidate> out;
    for (const std::string& name : names) {
        const fs::path file = is_absolute_name(name) ? fs::path(name) : directory / name;
        std::error_code error;
        // The error_code overload turns unreadable or missing paths into a skip rather than an
        // exception.
        if (!fs::is_regular_file(file, error)) continue;
        std::string id = candidate_id(name);
        // Stems are compared with every listed name, even ones whose files are missing: "x/a.bin"
        // and "y/a.gguf" share stem a, so their ids become "x/a.bin" and "y/a.gguf".
        for (const std::string& other : names) {
            if (&other != &name && candidate_id(other) == id) {
                id = generic_asset_name(name);
                break;
            }
        }
        out.push_back({std::move(id), fs::weakly_canonical(file)});
    }
    return out;
}

std::vector<AssetCandidate> collect_spec_asset_candidates(const fs::path& model_path, const fs::path& spec_reference,
                                                          std::int32_t which) {
    std::vector<AssetCandidate> out;
    for (auto& [id, path] : spec::discover_model_resources(model_path, spec_reference, which)) {
        out.push_back({std::move(id), std::move(path)});
    }
    return out;
}

std::string generic_asset_name(const std::string& name) {
    std::string text = name;
    // Backslashes are swapped first because on POSIX hosts fs::path treats them as ordinary
    // characters.
    std::replace(text.begin(), text.end(), '\\', '/');
    return fs::path(text).generic_string();
}

const AssetCandidate& find_asset_candidate(const std::vector<AssetCandidate>& candidates, const std::string& id,
                                           std::string_view kind) {
    for (const AssetCandidate& candidate : candidates) {
        // With duplicate ids the first candidate wins.
        if (candidate.id == id) return candidate;
    }
    throw std::runtime_error("unknown " + std::string(kind) + " id: " + id);
}

std::optional<AssetCandidate> select_asset_candidate(const std::vector<AssetCandidate>& candidates,
                                                     const std::optional<std::string>& id, std::string_view kind) {
    // An explicit id must match even when only one candidate exists.
    if (id) return find_asset_candidate(candidates, *id, kind);
    if (candidates.empty()) return std::nullopt;
    if (candidates.size() == 1) return candidates.front();
    throw std::runtime_error("multiple " + std::string(kind) + " candidates found; specify --" + std::string(kind));
}

fs::path resolve_weights_file(const fs::path& model_path, const std::string& file_name, std::string_view label) {
    // A file path is used as it is and file_name is ignored.
    if (spec::is_regular_file_path(model_path)) return fs::weakly_canonical(model_path);
    if (!spec::is_directory_path(model_path)) {
        throw std::runtime_error(std::string(label) + " model path does not exist: " + model_path.string());
    }
    const fs::path candidate = model_path / file_name;
    if (!spec::is_regular_file_path(candidate)) {
        throw std::runtime_error(std::string(label) + " weights not found: " + candidate.string());
    }
    return fs::weakly_canonical(candidate);
}

std::vector<AssetCandidate> weights_file_candidates(const fs::path& model_path, const std::string& file_name) {
    if (spec::is_regular_file_path(model_path)) return {{"default", fs::weakly_canonical(model_path)}};
    std::error_code error;
    const fs::path directory = fs::weakly_canonical(model_path, error);
    // A path that cannot be canonicalized gives no candidates instead of an error.
    if (error) return {};
    return collect_asset_candidates(directory, {file_name});
}

}  // namespace engine::runtime
