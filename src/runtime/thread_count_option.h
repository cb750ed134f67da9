// The --threads option shared by the programs: how many CPU threads a model
// runs on.
#pragma once

#include <cstdint>
#include <string_view>

namespace engine::runtime {

inline constexpr int32_t kMaxThreadCountOption = 4096;

// A decimal number from 1 to 4096, nothing else (no sign, no blanks); throws
// std::invalid_argument "--threads needs a number from 1 to 4096: <text>".
int32_t parse_thread_count_option(std::string_view text);

// The default: every CPU the process may run on.
int32_t default_thread_count_option();

}  // namespace engine::runtime
