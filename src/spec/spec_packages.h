// Validation of the "packages" and "package_defaults" members of a model
// specification and of the download descriptions they carry. Downloads are
// only described and checked here; nothing in the library fetches them.
#pragma once

#include <string>
#include <string_view>

#include "spec/spec_checks.h"

namespace engine::spec {

struct ModelPackageEntry {
    std::string id;
    bool is_default = false;
};

// Returns the package ids. defaults_download: "package_defaults" supplies a
// download; empty_allowed: the document's status is "experimental".
SpecNameSet validate_model_packages(const JsonValue& packages, std::string_view location, bool defaults_download,
                                    bool empty_allowed);
ModelPackageEntry validate_model_package(const JsonValue& entry, std::string_view location, bool defaults_download);
void validate_package_defaults(const JsonValue& defaults, std::string_view location);
void validate_model_download(const JsonValue& download, std::string_view location);
void validate_snapshot_download(const JsonValue& download, std::string_view location);

}  // namespace engine::spec
