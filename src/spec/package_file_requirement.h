// A file, or one of several sets of files, that a model family's loader
// needs in a package beyond what its specification lists as required.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace engine::spec {

// A package file: its resource id and its name inside the package.
struct PackageFile {
    std::string id;
    std::string name;
};

// Met when every file of one of the alternatives is present.
struct PackageFileRequirement {
    std::vector<std::vector<PackageFile>> alternatives;

    bool met_by(const std::function<bool(const PackageFile&)>& present) const;
    // The names, as in "preprocessor_config.json or processor_config.json"
    // or "vocab.json plus merges.txt, or tokenizer.json".
    std::string describe() const;
};

}  // namespace engine::spec
