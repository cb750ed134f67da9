/*
 * Validates one "sources" entry of a model specification: its format, its map of root ids to
 * strings, and up to four resource lists whose references must name one of those roots.
 * validate_model_spec_source checks the roots first, because every listed reference is then
 * resolved against that same roots object by validate_resource_reference. The kResourceLists table
 * drives the loop over lists and says which lists may hold the object form with a prefix. A
 * reference's root is the text before its first ':'.
 */
#include "spec/spec_sources.h"

#include <string>

#include "spec/spec_vocabularies.h"

namespace engine::spec {

namespace {

// Table row pairing a resource list's member name with whether it accepts the object form of a
// reference.
struct ResourceList {
    const char* name;
    // Whether a reference may be the object form with a tensor-name prefix.
    // Files are always read by path, so only tensor containers can carry one.
    bool allows_prefixed_reference;
};

// Every list is optional; a source that names none of them still passes once format and roots are
// valid.
constexpr ResourceList kResourceLists[] = {
    {"files", false},
    {"optional_files", false},
    {"tensors", true},
    {"optional_tensors", true},
};

// The root id of a "<root id>:<relative path>" text, or an empty view when
// the text is not of that form.
std::string_view reference_root(std::string_view text) {
    // Splits at the first colon: "weights:model/a.bin" gives "weights"; ":x" and text without a
    // colon give an empty view, which callers treat as invalid. The part after the colon is not
    // checked, so "weights:" also yields "weights".
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    return text.substr(0, colon);
}

// The returned view points into text, so validate_resource_reference copies it into a std::string
// before text can go away.
std::string_view require_reference_root(const std::string& text, std::string_view location) {
    const std::string_view root = reference_root(text);
    if (root.empty()) raise_spec_error(location, "invalid resource reference '" + text + "'");
    return root;
}

}  // namespace

void validate_resource_reference(const JsonValue& reference, const JsonObject& roots, std::string_view location) {
    std::string root;
    // The string form is checked directly; the object form takes its root from "source", and an
    // invalid source is reported at that member's location.
    if (reference.is_string()) {
        root = require_reference_root(reference.as_string(), location);
    } else {
        require_spec_object(reference, location);
        const std::string source_location = spec_member_location(location, "source");
        const std::string source = require_spec_string_member(reference, "source", location);
        root = require_reference_root(source, source_location);
        check_optional_spec_string_member(reference, "prefix", location);
    }
    // The root must match a member name of "roots" exactly.
    if (roots.find(root) == roots.end()) raise_spec_error(location, "unknown root '" + root + "'");
}

void validate_model_spec_source(const JsonValue& source, std::string_view location) {
    require_spec_object(source, location);

    const std::string format_location = spec_member_location(location, "format");
    const std::string format = require_spec_string_member(source, "format", location);
    check_spec_enum_value(format, spec_formats(), format_location, "format");

    const std::string roots_location = spec_member_location(location, "roots");
    const JsonObject& roots = require_spec_object(require_spec_field(source, "roots", location), roots_location);
    for (const auto* root : spec_members_by_name(roots)) {
        // Root ids must be non-empty and their values strings, since references are resolved
        // against these names.
        if (root->first.empty()) raise_spec_error(roots_location, "root id must not be empty");
        require_spec_string(root->second, spec_member_location(roots_location, root->first));
    }

    for (const ResourceList& list : kResourceLists) {
        const JsonValue* resources = source.find(list.name);
        if (resources == nullptr) continue;
        const std::string list_location = spec_member_location(location, list.name);
        const JsonObject& members = require_spec_object(*resources, list_location);
        // The count is checked before any entry, so a list of 5000 resources fails with "lists
        // 5000 resources; at most 4096 are allowed" without inspecting its references.
        if (members.size() > kMaxSpecResourceListEntries) {
            raise_spec_error(list_location, "lists " + std::to_string(members.size()) + " resources; at most " +
                                                std::to_string(kMaxSpecResourceListEntries) + " are allowed");
        }
        for (const auto* resource : spec_members_by_name(members)) {
            if (resource->first.empty()) raise_spec_error(list_location, "resource id must not be empty");
            const std::string reference_location = spec_member_location(list_location, resource->first);
            // Object-form references in file lists are refused before the reference check, so the
            // error names the list rule rather than a root problem.
            if (!list.allows_prefixed_reference && resource->second.is_object()) {
                raise_spec_error(reference_location,
                                 "file references must be strings; prefixed references are allowed only "
                                 "in tensors and optional_tensors");
            }
            validate_resource_reference(resource->second, roots, reference_location);
        }
    }
}

}  // namespace engine::spec
