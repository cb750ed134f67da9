// Small model packages for the tests of spec resolution, source selection
// and package resources: spec documents, GGUF files that embed a spec or side
// files, and a scratch tree that is also the working directory.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "assets/gguf_test_file.h"
#include "assets/safetensors_format.h"
#include "support/scoped_process_state.h"
#include "support/temp_dir.h"

namespace engine::spec::testing {

// A spec in the form without "schema_version": a family and its sources
// (JSON text of the array).
inline std::string spec_json(const std::string& family, const std::string& sources = "[]") {
    return "{\"family\": \"" + family + "\", \"sources\": " + sources + "}";
}

// A GGUF holding one tensor "w" of two floats; it embeds a spec (family and
// JSON text) when the family is not empty, and the side files given.
inline void write_model_gguf(const std::filesystem::path& path, const std::string& family = {},
                             const std::string& json = {},
                             const std::vector<std::pair<std::string, std::string>>& side_files = {}) {
    assets::testing::GgufBuilder builder;
    builder.f32("w", {2}, {1.0f, 2.0f});
    if (!family.empty()) {
        builder.u32("korvel.model_spec.version", 1)
            .str("korvel.model_spec.family", family)
            .str("korvel.model_spec.json", json.empty() ? spec_json(family) : json);
    }
    if (!side_files.empty()) builder.side_files(side_files);
    std::filesystem::create_directories(path.parent_path());
    builder.write(path);
}

// A safetensors file holding F32 tensors of two values under the given names.
inline void write_small_safetensors(const std::filesystem::path& path, const std::vector<std::string>& names) {
    std::vector<assets::RawTensor> tensors;
    for (const std::string& name : names) {
        const float values[2] = {1.0f, 2.0f};
        std::vector<std::uint8_t> bytes(sizeof values);
        std::memcpy(bytes.data(), values, sizeof values);
        tensors.push_back({name, "F32", {2}, std::move(bytes)});
    }
    std::filesystem::create_directories(path.parent_path());
    assets::write_safetensors_file(path, tensors);
}

// A temporary tree whose "work" folder is the working directory for the
// fixture's lifetime (the search upward from it then sees only this tree and
// the folders above the system's temporary directory), with the user cache
// pointed at "cache" so that unpacked GGUF side files stay inside the tree.
class SpecTree {
public:
    std::filesystem::path path(const std::string& relative) const { return dir_.path() / relative; }
    std::filesystem::path write(const std::string& relative, const std::string& text) const {
        return dir_.write(relative, text);
    }
    std::filesystem::path canonical(const std::string& relative) const {
        return std::filesystem::weakly_canonical(path(relative));
    }

private:
    static std::filesystem::path made(const std::filesystem::path& directory) {
        std::filesystem::create_directories(directory);
        return directory;
    }

    test::TempDir dir_;
    test::ScopedWorkingDirectory cwd_{made(dir_.path() / "work")};
    test::ScopedEnvironmentVariable cache_{"XDG_CACHE_HOME", (dir_.path() / "cache").string()};
};

}  // namespace engine::spec::testing
