/*
 * Finds the spec for a model family by trying its sources in a fixed order, taking the override
 * and model path from the calling thread's context. find_model_spec tries the host override first,
 * then the spec embedded in the context's GGUF, then the builtin table. After those come files
 * near the model, in model_specs folders up the working directory's ancestors, and in the
 * installed directory. find_model_spec_legacy differs for a GGUF model. Its embedded spec counts
 * only with a schema_version key, and a legacy one warns once per family and thread. A GGUF
 * embedding nothing is refused except for one named family. The remaining functions build
 * candidate lists, check candidate files and compose error messages.
 */
#include "spec/model_spec_resolution.h"

#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "assets/model_path.h"
#include "spec/file_helpers.h"
#include "spec/model_spec_location.h"
#include "spec/model_spec_context.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;

std::string spec_file_name(std::string_view family) { return std::string(family) + ".json"; }

[[noreturn]] void throw_embedded_family_mismatch(const std::string& embedded_family, std::string_view family) {
    throw std::runtime_error("GGUF embeds model spec for family '" + embedded_family + "', not '" +
                             std::string(family) + "'");
}

// Step 1 of both resolvers: the override file, when the host named one.
std::optional<fs::path> override_model_spec(std::string_view family) {
    const std::optional<fs::path>& spec_override = model_spec_context().spec_override;
    if (!spec_override) return std::nullopt;
    // A directory override is searched for "<family>.json"; a file override is used whatever
    // family it declares.
    const fs::path candidate =
        is_directory_path(*spec_override) ? *spec_override / spec_file_name(family) : *spec_override;
    // A named override that is missing fails outright rather than falling back to other sources.
    if (!is_regular_file_path(candidate)) {
        throw std::runtime_error("model spec override not found: " + candidate.string());
    }
    return fs::weakly_canonical(candidate);
}

std::optional<fs::path> builtin_model_spec(std::string_view family) {
    // Only families in the builtin table get a pseudo reference; no text is read here.
    if (builtin_model_specs().count(std::string(family)) == 0) return std::nullopt;
    return builtin_model_spec_reference(family);
}

void append_model_candidates(std::vector<fs::path>& candidates, const std::string& file_name) {
    const std::optional<fs::path>& model_path = model_spec_context().model_path;
    if (!model_path) return;
    // Used as given: a relative model path gives candidates relative to the
    // working directory.
    const fs::path directory = is_directory_path(*model_path) ? *model_path : model_path->parent_path();
    // Example: model /m/pkg/model.gguf and family llama give /m/pkg/model_specs/llama.json,
    // /m/pkg/llama.json, /m/pkg/model_spec.json and /m/model_specs/llama.json, in that order; each
    // still has to declare family llama.
    candidates.push_back(directory / "model_specs" / file_name);
    candidates.push_back(directory / file_name);
    candidates.push_back(directory / "model_spec.json");
    candidates.push_back(directory.parent_path() / "model_specs" / file_name);
}

void append_upward_candidates(std::vector<fs::path>& candidates, const std::string& file_name) {
    // Example: from /a/b this adds /a/b/model_specs, /a/model_specs and /model_specs, stopping
    // once the root is its own parent.
    fs::path directory = fs::current_path();
    for (;;) {
        candidates.push_back(directory / "model_specs" / file_name);
        fs::path parent = directory.parent_path();
        if (parent.empty() || parent == directory) break;
        directory = std::move(parent);
    }
    if (const std::optional<fs::path> installed = installed_model_spec_directory()) {
        candidates.push_back(*installed / file_name);
    }
}

std::optional<fs::path> first_matching_candidate(const std::vector<fs::path>& candidates, std::string_view family) {
    for (const fs::path& candidate : candidates) {
        // A file declaring another family is skipped, but one that cannot be read or parsed throws
        // and ends the search.
        if (check_candidate_model_spec(candidate, family)) return fs::weakly_canonical(candidate);
    }
    return std::nullopt;
}

}  // namespace

fs::path resolve_model_spec(std::string_view family) { return find_model_spec(family); }

fs::path find_model_spec(std::string_view family) {
    if (std::optional<fs::path> overridden = override_model_spec(family)) return *overridden;
    if (const std::optional<EmbeddedModelSpec>& embedded = cached_embedded_model_spec()) {
        // An embedded spec of another family is an error, not a reason to fall through to files.
        if (embedded->family != family) throw_embedded_family_mismatch(embedded->family, family);
        return embedded_model_spec_reference(family);
    }
    if (std::optional<fs::path> builtin = builtin_model_spec(family)) return *builtin;
    if (std::optional<fs::path> found = search_model_spec_files(family)) return *found;
    // Non-empty only when the model path lists GGUF files, giving advice specific to them.
    const std::string advice = model_spec_not_found_message(family);
    if (!advice.empty()) throw std::runtime_error(advice);
    const std::string name(family);
    throw std::runtime_error("model spec not found for family '" + name +
                             "' (provide --model-spec-override, embed it in the GGUF, enable KORVEL_DEPLOYMENT_BUILD, "
                             "or install model_specs/" +
                             name + ".json)");
}

fs::path find_model_spec_legacy(std::string_view family) {
    const std::string name(family);
    if (std::optional<fs::path> overridden = override_model_spec(family)) return *overridden;
    // Remembers that a legacy embedded spec was seen, so the final error can say so.
    bool legacy_embedded = false;
    if (const std::optional<fs::path> gguf = context_model_gguf()) {
        const std::optional<EmbeddedModelSpec>& embedded = cached_embedded_model_spec();
        if (embedded) {
            // Throws, rather than returning false, when the embedded family differs.
            if (is_current_embedded_model_spec(*embedded, family)) return embedded_model_spec_reference(family);
            warn_legacy_embedded_spec(family);
            legacy_embedded = true;
        } else {
            // This one family alone may fall back to the upward search and builtin table when its
            // GGUF embeds nothing.
            if (family == "minimax_h3") {
                if (std::optional<fs::path> found = search_model_spec_files_upward(family)) return *found;
                if (std::optional<fs::path> builtin = builtin_model_spec(family)) return *builtin;
            }
            throw std::runtime_error("GGUF for family '" + name +
                                     "' does not embed an korvel model spec: " + gguf->string() +
                                     ". Published GGUF packages must embed a model spec; regenerate the GGUF or pass "
                                     "--model-spec-override.");
        }
    }
    // Unlike find_model_spec, no candidates beside the model are searched here.
    if (std::optional<fs::path> found = search_model_spec_files_upward(family)) return *found;
    if (std::optional<fs::path> builtin = builtin_model_spec(family)) return *builtin;
    const std::string advice = model_spec_not_found_message(family);
    if (!advice.empty()) throw std::runtime_error(advice);
    if (legacy_embedded) {
        throw std::runtime_error("GGUF for family '" + name +
                                 "' embeds a legacy model spec, but no current schema-v1 model contract was found. "
                                 "Install model_specs/" +
                                 name +
                                 ".json, enable KORVEL_DEPLOYMENT_BUILD, regenerate the GGUF, or pass "
                                 "--model-spec-override.");
    }
    throw std::runtime_error("model contract spec not found for family '" + name +
                             "' (provide --model-spec-override, install model_specs/" + name +
                             ".json, enable KORVEL_DEPLOYMENT_BUILD, or embed it in the GGUF)");
}

bool is_host_override_model_spec(const fs::path& reference) {
    const std::optional<fs::path>& spec_override = model_spec_context().spec_override;
    if (!spec_override || is_embedded_model_spec_reference(reference) || is_builtin_model_spec_reference(reference)) {
        return false;
    }
    const fs::path candidate =
        is_directory_path(*spec_override) ? *spec_override / reference.filename() : *spec_override;
    if (!is_regular_file_path(candidate)) return false;
    std::error_code error;
    const fs::path chosen = fs::weakly_canonical(candidate, error);
    if (error) return false;
    const fs::path given = fs::weakly_canonical(reference, error);
    // Canonical forms are compared, so relative and absolute spellings of the same file match; any
    // error yields false and thus package scope.
    return !error && chosen == given;
}

std::optional<fs::path> search_model_spec_files(std::string_view family) {
    const std::string file_name = spec_file_name(family);
    std::vector<fs::path> candidates;
    append_model_candidates(candidates, file_name);
    append_upward_candidates(candidates, file_name);
    return first_matching_candidate(candidates, family);
}

std::optional<fs::path> search_model_spec_files_upward(std::string_view family) {
    std::vector<fs::path> candidates;
    append_upward_candidates(candidates, spec_file_name(family));
    return first_matching_candidate(candidates, family);
}

bool check_candidate_model_spec(const fs::path& candidate, std::string_view family) {
    if (!is_regular_file_path(candidate)) return false;
    try {
        // A file that exists but cannot be read, is not JSON or lacks a string "family" raises an
        // error instead of being skipped.
        return parse_json(read_text_file(candidate)).at("family").as_string() == family;
    } catch (const std::exception& error) {
        throw std::runtime_error("invalid candidate model spec '" + candidate.string() + "' while resolving family '" +
                                 std::string(family) + "': " + error.what());
    }
}

std::optional<fs::path> installed_model_spec_directory() {
    return locate_model_spec_directory(library_file(), configured_model_spec_locations());
}

std::string model_spec_not_found_message(std::string_view family) {
    const std::optional<fs::path>& model_path = model_spec_context().model_path;
    // Empty means no specific advice, and callers then use their generic message.
    if (!model_path) return {};
    const std::vector<fs::path> files = assets::list_gguf_files(*model_path);
    if (files.empty()) return {};
    if (files.size() > 1) return multiple_gguf_files_message(*model_path, files);
    const std::string name(family);
    return "GGUF has no embedded model spec for family '" + name + "': " + files.front().string() +
           "; install model_specs/" + name + ".json next to it, or pass --model-spec-override";
}

std::string multiple_gguf_files_message(const fs::path& directory, const std::vector<fs::path>& files) {
    return "model directory contains " + std::to_string(files.size()) + " GGUF files: " + directory.string() +
           "; found: " + join_file_names(files) +
           "; pass one of them directly with --model, or keep a single GGUF in the directory";
}

std::string join_file_names(const std::vector<fs::path>& files) {
    std::string joined;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) joined += ", ";
        // Only file names are joined, for example "a.gguf, b.gguf"; the directory is named
        // separately.
        joined += files[i].filename().string();
    }
    return joined;
}

bool is_current_embedded_model_spec(const EmbeddedModelSpec& spec, std::string_view family) {
    // Checked before parsing. Current means a JSON object that has a "schema_version" key; its
    // value is not examined.
    if (spec.family != family) throw_embedded_family_mismatch(spec.family, family);
    const JsonValue document = parse_json(spec.json);
    return document.is_object() && document.find("schema_version") != nullptr;
}

void warn_legacy_embedded_spec(std::string_view family) {
    const std::string name(family);
    // insert returns false for a family already warned about on this thread, so each warning
    // appears once.
    if (!model_spec_context().warned_families.insert(name).second) return;
    std::cerr << "[warning][model_spec] GGUF for family '" << name
              << "' embeds a legacy model spec. Using the current schema-v1 model contract from the installed korvel "
                 "runtime for option validation. Regenerate the GGUF to make the package fully standalone.\n";
}

}  // namespace engine::spec
