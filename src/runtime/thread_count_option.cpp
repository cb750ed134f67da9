/*
 * Parses the --threads count and supplies its default, keeping both within 1 to
 * kMaxThreadCountOption.
 */
#include "runtime/thread_count_option.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/parallel_for.h"

namespace engine::runtime {

int32_t parse_thread_count_option(std::string_view text) {
    int32_t value = 0;
    // At most four digits keep value below 10000, so it cannot overflow. For "12a", valid turns
    // false at 'a' and accumulation stops.
    bool valid = !text.empty() && text.size() <= 4;
    for (const char c : text) {
        if (c < '0' || c > '9') valid = false;
        if (valid) value = value * 10 + (c - '0');
    }
    if (!valid || value < 1 || value > kMaxThreadCountOption) {
        throw std::invalid_argument("--threads needs a number from 1 to " + std::to_string(kMaxThreadCountOption) +
                                    ": " + std::string(text));
    }
    return value;
}

int32_t default_thread_count_option() {
    // The CPU count is clamped to the maximum before the narrowing cast.
    return static_cast<int32_t>(std::min<std::size_t>(usable_cpus(), kMaxThreadCountOption));
}

}  // namespace engine::runtime
