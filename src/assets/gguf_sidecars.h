#pragma once

#include <filesystem>

namespace engine::assets {

// The user's private cache directory for unpacked side files,
// "<cache>/korvel-gguf", where <cache> is $XDG_CACHE_HOME, else $HOME/.cache,
// else the temporary directory. It is created with mode 0700 when missing and
// must be a real directory (not a link) owned by the user and closed to
// everyone else, else "GGUF sidecar cache directory is not private: <path>".
std::filesystem::path gguf_sidecar_cache_root();

// Unpacks the side files embedded in a GGUF into
// gguf_sidecar_cache_root() / D, where D identifies the GGUF's canonical path,
// size and write time, and returns that directory. Files already in place with
// the right bytes are left alone; any other file is written under a temporary
// name and renamed into place, so concurrent loads never see half-written
// files. Links found inside the directory are never followed.
std::filesystem::path materialize_gguf_sidecars(const std::filesystem::path& gguf_path);

}  // namespace engine::assets
