/*
 * Tests a requirement against a caller-supplied presence check, and renders its alternatives as
 * readable text.
 */
#include "spec/package_file_requirement.h"

#include <algorithm>

namespace engine::spec {

bool PackageFileRequirement::met_by(const std::function<bool(const PackageFile&)>& present) const {
    // An empty alternative counts as met, since all_of over no files is true; a requirement with
    // no alternatives at all is never met.
    return std::any_of(alternatives.begin(), alternatives.end(), [&](const std::vector<PackageFile>& files) {
        return std::all_of(files.begin(), files.end(), present);
    });
}

std::string PackageFileRequirement::describe() const {
    // When any alternative has several files, alternatives are joined with ", or " so that "a plus
    // b, or c" cannot be read as "a plus (b or c)".
    const bool sets = std::any_of(alternatives.begin(), alternatives.end(),
                                  [](const std::vector<PackageFile>& files) { return files.size() > 1; });
    std::string text;
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
        if (i > 0) text += sets ? ", or " : " or ";
        for (std::size_t j = 0; j < alternatives[i].size(); ++j) {
            if (j > 0) text += " plus ";
            text += alternatives[i][j].name;
        }
    }
    return text;
}

}  // namespace engine::spec
