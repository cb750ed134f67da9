/*
 * Builds file cache keys so different spellings of one path, like a/./b and a/b, share one entry.
 */
#include "runtime/weak_object_cache.h"

namespace engine::runtime {

std::string file_cache_key(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path key = std::filesystem::weakly_canonical(path, error);
    if (error) key = path.lexically_normal();
    return key.string();
}

}  // namespace engine::runtime
