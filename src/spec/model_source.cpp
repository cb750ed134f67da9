/*
 * Turns a model spec's "sources" entry into concrete filesystem paths for one model.
 * select_model_source loads and validates the spec. It picks the first "gguf" or "safetensors"
 * entry, depending on whether the model path is or holds a GGUF, and passes it to
 * make_model_source, which resolves each named root against the package directory. Callers later
 * hand the resulting ModelRootPaths and scope to resolve_resource_reference or
 * resolve_tensor_reference to turn "id:relative" strings into paths. In package scope, roots and
 * references are first checked lexically, before anything is looked up. Then they are checked
 * again after links are followed.
 */
#include "spec/model_source.h"

#include <stdexcept>
#include <system_error>

#include "assets/model_path.h"
#include "spec/file_helpers.h"
#include "spec/model_spec_context.h"
#include "spec/model_spec_resolution.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;

// Root value that stands for the GGUF file itself rather than a path under the base directory; it
// must match exactly and is exempt from the package check.
constexpr const char* kGgufRoot = "$gguf";

// A directory counts as GGUF only when assets::find_model_gguf returns a path for it; this alone
// decides between the spec's gguf and safetensors sources.
bool is_gguf_model(const fs::path& model_path) {
    return is_gguf_file(model_path) || assets::find_model_gguf(model_path).has_value();
}

// resolved is null when the value was refused lexically, before any lookup; otherwise the message
// also shows where the root canonicalised to.
[[noreturn]] void throw_root_leaves_package(const std::string& id, const std::string& value, const fs::path* resolved) {
    std::string message = "model root leaves the package: " + id + "=" + value;
    if (resolved != nullptr) message += " (resolves to " + resolved->string() + ")";
    throw std::runtime_error(message);
}

[[noreturn]] void throw_reference_leaves_root(std::string_view reference, const fs::path* resolved) {
    std::string message = "model resource reference leaves its root: " + std::string(reference);
    if (resolved != nullptr) message += " (resolves to " + resolved->string() + ")";
    throw std::runtime_error(message);
}

// Whether a reference below a canonical directory root reaches no link: its
// elements are looked at one by one from the root, up to the first that does
// not exist (nothing can exist below it). A "." or ".." element, or one that
// cannot be looked at, counts as reaching a link.
bool reaches_no_link(const fs::path& root, const fs::path& relative) {
    fs::path walked = root;
    for (const fs::path& element : relative) {
        // Returning false sends the caller to full canonicalisation, which does resolve dot
        // elements, instead of tracking them here.
        if (element == "." || element == "..") return false;
        if (element.empty()) continue;  // a trailing separator
        walked /= element;
        std::error_code error;
        // The error code is ignored on purpose: a missing element yields a known not_found status,
        // while other failures yield an unknown status and count as a link. symlink_status does
        // not follow the element, so a link is seen as a link.
        const fs::file_status status = fs::symlink_status(walked, error);
        if (!fs::status_known(status) || fs::is_symlink(status)) return false;
        // Once an element is missing nothing deeper exists. Example: root /pkg, relative a/b/c,
        // /pkg/a a plain directory and /pkg/a/b absent stops after two lookups with true.
        if (!fs::exists(status)) return true;
    }
    return true;
}

// Where a reference below a directory root leads when that is outside the
// root, or nothing. The root is canonical, so only the reference's own
// elements can lead out: a reference that reaches no link stays inside, and
// only the others are canonicalised as a whole. A plain name thus costs one
// lookup however deep the package lies.
std::optional<fs::path> resolved_outside_root(const fs::path& root, const fs::path& relative) {
    // Fast path: no link and no dot element means the joined path cannot leave a canonical root.
    if (reaches_no_link(root, relative)) return std::nullopt;
    // weakly_canonical follows every link and collapses dot elements, also through the trailing
    // part that does not exist.
    fs::path resolved = fs::weakly_canonical(root / relative);
    if (is_within_directory(resolved, root)) return std::nullopt;
    return resolved;
}

}  // namespace

fs::path model_directory_of(const fs::path& model_path) {
    if (is_directory_path(model_path)) return fs::weakly_canonical(model_path);
    if (!is_regular_file_path(model_path)) {
        throw std::runtime_error("model path does not exist: " + model_path.string());
    }
    return fs::weakly_canonical(fs::absolute(model_path).parent_path());
}

std::string json_string_member(const JsonValue& object, const std::string& key) { return object.at(key).as_string(); }

std::string source_format(const JsonValue& source) { return json_string_member(source, "format"); }

ModelSource select_model_source(const fs::path& model_path, const fs::path& spec_reference) {
    const fs::path model_directory = model_directory_of(model_path);
    const std::string label = describe_model_spec(spec_reference);
    JsonValue spec;
    try {
        // The true argument asks for validation, so schema errors also get the "failed to parse"
        // prefix.
        spec = load_model_spec_json(spec_reference, true);
    } catch (const std::exception& error) {
        throw std::runtime_error("failed to parse " + label + ": " + error.what());
    }
    // Outside the try block, so a failure here reaches the caller without the label prefix.
    const JsonArray& sources = spec.at("sources").as_array();

    // When gguf is false, find_model_gguf returned nothing. A directory that still lists two or
    // more GGUF files is then ambiguous and is refused, rather than quietly taking the safetensors
    // source.
    const bool gguf = is_gguf_model(model_path);
    if (!gguf) {
        const std::vector<fs::path> files = assets::list_gguf_files(model_path);
        if (files.size() >= 2) throw std::runtime_error(multiple_gguf_files_message(model_path, files));
    }
    const std::string wanted = gguf ? "gguf" : "safetensors";
    // Only the host's own override may point anywhere; a spec found beside the model, an embedded
    // one or a builtin one stays confined to the package.
    const ModelPathScope scope =
        is_host_override_model_spec(spec_reference) ? ModelPathScope::anywhere : ModelPathScope::package;
    // The first entry of the wanted format wins; later entries of that format are ignored.
    const JsonValue* entry = find_model_source(sources, wanted);
    if (entry == nullptr) throw std::runtime_error("no " + wanted + " model source in " + label);
    try {
        return make_model_source(model_path, model_directory, label, *entry, scope);
    } catch (const std::exception& error) {
        throw std::runtime_error("failed to select " + std::string(gguf ? "GGUF" : "safetensors") + " source from " +
                                 label + ": " + error.what());
    }
}

const JsonValue* find_model_source(const JsonArray& sources, std::string_view format) {
    for (const JsonValue& entry : sources) {
        // source_format throws for an entry without a string "format", so such an entry ends the
        // search even when a later entry would match.
        if (source_format(entry) == format) return &entry;
    }
    return nullptr;
}

ModelSource make_model_source(const fs::path& model_path, const fs::path& model_directory, std::string spec_label,
                              const JsonValue& source, ModelPathScope scope) {
    ModelSource result;
    result.format = source_format(source);
    if (result.format == "gguf") {
        // For GGUF, resolve_model_path supplies both the package root and the GGUF file that
        // "$gguf" roots resolve to; model_directory is not used on this path.
        const assets::ResolvedModelPath resolved = assets::resolve_model_path(model_path, "model.gguf");
        result.roots = resolve_model_roots(resolved.root, source, resolved.gguf, scope);
        result.root = resolved.root;
    } else if (result.format == "safetensors") {
        // No GGUF file is given here, so a "$gguf" root in a safetensors source fails.
        result.roots = resolve_model_roots(model_directory, source, std::nullopt, scope);
        result.root = model_directory;
    } else {
        throw std::runtime_error("unsupported model source format: " + result.format);
    }
    // Stored by value, so the ModelSource does not depend on the spec document it came from.
    result.source = source;
    result.spec_label = std::move(spec_label);
    result.scope = scope;
    return result;
}

ModelRootPaths resolve_model_roots(const fs::path& base_directory, const JsonValue& source,
                                   const std::optional<fs::path>& gguf_file, ModelPathScope scope) {
    const JsonObject& members = source.at("roots").as_object();
    const bool confined = scope == ModelPathScope::package;
    // Canonicalised once, so that each canonical root is compared with a canonical package path;
    // in anywhere scope it stays empty and unused.
    const fs::path package = confined ? fs::weakly_canonical(base_directory) : fs::path();
    ModelRootPaths roots;
    for (const auto& [id, value] : members) {
        const std::string& text = value.as_string();
        fs::path candidate;
        const bool gguf_root = text == kGgufRoot;
        if (gguf_root) {
            // Without a GGUF file, as for a safetensors source, a "$gguf" root cannot be
            // satisfied.
            if (!gguf_file) throw std::runtime_error("model source requires a GGUF root: " + id);
            candidate = *gguf_file;
        } else {
            // Checked before the path is looked at, so that nothing outside the
            // package is touched.
            if (confined && !stays_inside_lexically(fs::path(text))) throw_root_leaves_package(id, text, nullptr);
            // In anywhere scope an absolute text replaces base_directory entirely, because
            // operator/ with an absolute right side discards the left.
            candidate = base_directory / text;
        }
        // Every root must already exist, as a directory or a regular file.
        if (!is_directory_path(candidate) && !is_regular_file_path(candidate)) {
            throw std::runtime_error("missing model root: " + id + "=" + candidate.string());
        }
        fs::path resolved = fs::weakly_canonical(candidate);
        // The GGUF file comes from the model path rather than from the spec, so it is not held to
        // the package.
        if (confined && !gguf_root && !is_within_directory(resolved, package)) {
            throw_root_leaves_package(id, text, &resolved);
        }
        // Roots are stored canonical; resolved_outside_root relies on this when it checks
        // references below them.
        roots.emplace(id, std::move(resolved));
    }
    return roots;
}

fs::path resolve_resource_reference(const ModelRootPaths& roots, std::string_view reference, ModelPathScope scope) {
    const std::size_t colon = reference.find(':');
    // Only the first colon splits. "weights:a/b" gives id "weights" and relative "a/b", and
    // "a:b:c" gives relative "b:c". ":x" and a string with no colon are refused.
    if (reference.empty() || colon == std::string_view::npos || colon == 0) {
        throw std::runtime_error("invalid model resource reference: " + std::string(reference));
    }
    const std::string id(reference.substr(0, colon));
    const std::string_view relative = reference.substr(colon + 1);
    const auto root = roots.find(id);
    if (root == roots.end()) throw std::runtime_error("unknown model resource root: " + id);
    // "weights:" names the root itself.
    if (relative.empty()) return root->second;

    const fs::path relative_path{std::string(relative)};
    const bool confined = scope == ModelPathScope::package;
    // Checked before the filesystem is touched, as for roots.
    if (confined && !stays_inside_lexically(relative_path)) throw_reference_leaves_root(reference, nullptr);
    // The joined, non-canonical form is what the caller receives, also when the check below
    // passes.
    fs::path path = root->second / relative_path;
    // Below a directory root a link may still lead out; below a file root
    // nothing can exist.
    if (confined && is_directory_path(root->second)) {
        if (const std::optional<fs::path> resolved = resolved_outside_root(root->second, relative_path)) {
            throw_reference_leaves_root(reference, &*resolved);
        }
    }
    return path;
}

fs::path resolve_tensor_reference(const ModelRootPaths& roots, const JsonValue& reference, std::string& prefix,
                                  ModelPathScope scope) {
    if (reference.is_string()) {
        // Cleared so that a prefix left by an earlier call with the same string does not carry
        // over.
        prefix.clear();
        return resolve_resource_reference(roots, reference.as_string(), scope);
    }
    // as_object throws for a reference that is neither a string nor an object.
    const JsonObject& members = reference.as_object();
    const auto source = members.find("source");
    if (source == members.end()) throw std::runtime_error("model tensor source object requires source");
    const auto prefix_member = members.find("prefix");
    // A missing "prefix" means no prefix, the same as a plain string reference.
    prefix = prefix_member != members.end() ? prefix_member->second.as_string() : std::string();
    return resolve_resource_reference(roots, source->second.as_string(), scope);
}

}  // namespace engine::spec
