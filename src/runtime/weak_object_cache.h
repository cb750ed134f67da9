// Shared, immutable objects by key that are reused while someone holds them:
// the cache keeps only weak references, so an object lives as long as its
// last owner. The lock is held for the look-up and the store only, never
// while an object is made.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace engine::runtime {

template <typename T>
class WeakObjectCache {
public:
    // The live object of `key`, or a new one made by `make()` (which returns
    // a T) and stored under the key. Two threads may both make an object for
    // one key; the one stored last stays.
    template <typename Make>
    std::shared_ptr<const T> get_or_make(const std::string& key, Make&& make) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = entries_.find(key);
            if (it != entries_.end()) {
                if (auto live = it->second.lock()) return live;
            }
        }
        auto made = std::make_shared<const T>(std::forward<Make>(make)());
        std::lock_guard<std::mutex> lock(mutex_);
        entries_[key] = made;
        return made;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<const T>> entries_;
};

// The cache key of a file: its weakly canonical path, or the lexically normal
// path when that cannot be formed.
std::string file_cache_key(const std::filesystem::path& path);

}  // namespace engine::runtime
