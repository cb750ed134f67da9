/*
 * Checks the package list of a model specification and each package's download description,
 * reporting problems through raise_spec_error at a location path built from member names and array
 * indices. validate_model_packages walks the array and hands each entry to validate_model_package,
 * then enforces unique ids and exactly one default across the entries. Each entry's download goes
 * to validate_model_download, which dispatches on "kind" and uses validate_snapshot_download for
 * the two remote snapshot kinds. The defaults_download flag lets an entry omit its own download
 * when package_defaults supplies one; that default download is checked separately by
 * validate_package_defaults.
 */
#include "spec/spec_packages.h"

#include <cstddef>

#include "spec/spec_vocabularies.h"

namespace engine::spec {

namespace {

// A required member that must be a non-empty string.
void optional_string_array(const JsonValue& object, const char* key, std::string_view location) {
    // An absent key passes without error; a present one goes to check_spec_enum_array with a null
    // name set, so its elements are checked without a fixed vocabulary.
    if (const JsonValue* value = object.find(key)) {
        check_spec_enum_array(*value, nullptr, spec_member_location(location, key), key);
    }
}

}  // namespace

// Returns the set of package ids, which callers can use to check references to packages elsewhere
// in the document.
SpecNameSet validate_model_packages(const JsonValue& packages, std::string_view location, bool defaults_download,
                                    bool empty_allowed) {
    const JsonArray& entries = require_spec_array(packages, location);
    SpecNameSet ids;
    // An empty array is accepted only with empty_allowed, and it returns before the final default
    // check, which an empty list could never pass.
    if (entries.empty()) {
        if (empty_allowed) return ids;
        raise_spec_error(location, "packages must not be empty unless status is experimental");
    }
    bool default_seen = false;
    // The index-based loop lets each entry's location carry its position (entry 2 reports at
    // spec_index_location(location, 2)), so errors point at the exact package.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string entry_location = spec_index_location(location, i);
        const ModelPackageEntry entry = validate_model_package(entries[i], entry_location, defaults_download);
        // insert(...).second is false when the id was already seen, so the later duplicate is the
        // one reported, at its own "id" member.
        if (!ids.insert(entry.id).second) {
            raise_spec_error(spec_member_location(entry_location, "id"), "duplicate package id '" + entry.id + "'");
        }
        // A second default fails at its own entry, and no default at all fails after the loop at
        // the list's location; together these require exactly one default.
        if (entry.is_default) {
            if (default_seen) {
                raise_spec_error(spec_member_location(entry_location, "default"), "only one package can be default");
            }
            default_seen = true;
        }
    }
    if (!default_seen) raise_spec_error(location, "one package must be marked default");
    return ids;
}

// Only id and the default flag are returned; the other members are validated and then dropped.
ModelPackageEntry validate_model_package(const JsonValue& entry, std::string_view location, bool defaults_download) {
    require_spec_object(entry, location);
    ModelPackageEntry result;
    result.id = require_spec_string_member(entry, "id", location);
    require_spec_string_member(entry, "display_name", location);
    const std::string format = require_spec_string_member(entry, "format", location);
    // format and precision must be names from the fixed vocabularies; the other required strings
    // have no vocabulary.
    check_spec_enum_value(format, spec_formats(), spec_member_location(location, "format"), "format");
    const std::string precision = require_spec_string_member(entry, "precision", location);
    check_spec_enum_value(precision, spec_precisions(), spec_member_location(location, "precision"), "precision");
    require_spec_string_member(entry, "target_directory", location);

    const std::string files_location = spec_member_location(location, "files");
    const JsonValue& files = require_spec_field(entry, "files", location);
    // files is checked with a null name set, so any file names pass, and it is then required to be
    // non-empty.
    check_spec_enum_array(files, nullptr, files_location, "file");
    if (files.as_array().empty()) raise_spec_error(files_location, "files must not be empty");

    // Without a "default" member, is_default keeps its false initializer.
    if (const JsonValue* flag = entry.find("default")) {
        result.is_default = require_spec_bool(*flag, spec_member_location(location, "default"));
    }

    const std::string download_location = spec_member_location(location, "download");
    // A package's own download is validated when present; without one, the package passes only if
    // defaults_download reports that package_defaults supplies one.
    if (const JsonValue* download = entry.find("download")) {
        validate_model_download(*download, download_location);
    } else if (!defaults_download) {
        raise_spec_error(download_location, "missing package download and package_defaults.download");
    }

    check_optional_spec_string_member(entry, "strip_prefix", location);
    check_optional_spec_string_member(entry, "description", location);
    return result;
}

// The defaults' download is optional here; whether packages may then omit their own depends on the
// caller passing its presence as defaults_download.
void validate_package_defaults(const JsonValue& defaults, std::string_view location) {
    require_spec_object(defaults, location);
    if (const JsonValue* download = defaults.find("download")) {
        validate_model_download(*download, spec_member_location(location, "download"));
    }
}

// kind is checked against spec_download_kinds before the dispatch, so each branch sees a known
// kind, and each kind requires its own members, such as "reason" for "unsupported".
void validate_model_download(const JsonValue& download, std::string_view location) {
    require_spec_object(download, location);
    const std::string kind = require_spec_string_member(download, "kind", location);
    check_spec_enum_value(kind, spec_download_kinds(), spec_member_location(location, "kind"), "download kind");
    // Both remote snapshot kinds share one validator, which checks the object form again.
    if (kind == "huggingface_snapshot" || kind == "modelscope_snapshot") {
        validate_snapshot_download(download, location);
    } else if (kind == "local_snapshot") {
        require_spec_string_member(download, "path", location);
        optional_string_array(download, "include", location);
    } else if (kind == "converter") {
        require_spec_string_member(download, "converter", location);
        require_spec_string_member(download, "description", location);
    } else if (kind == "unsupported") {
        require_spec_string_member(download, "reason", location);
    }
}

// Only repo is required; revision, include, exclude and strip_prefix are optional, and gated must
// be a bool when present.
void validate_snapshot_download(const JsonValue& download, std::string_view location) {
    require_spec_object(download, location);
    require_spec_string_member(download, "repo", location);
    check_optional_spec_string_member(download, "revision", location);
    optional_string_array(download, "include", location);
    optional_string_array(download, "exclude", location);
    check_optional_spec_string_member(download, "strip_prefix", location);
    if (const JsonValue* gated = download.find("gated")) {
        require_spec_bool(*gated, spec_member_location(location, "gated"));
    }
}

}  // namespace engine::spec
