// Checks of tensor names read from files. ggml keeps a tensor's name as a C
// string, so a name holding a NUL byte would be taken for a shorter one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine::assets {

// What is wrong with a tensor name ("tensor name holds a NUL byte" or
// "tensor name is not valid UTF-8"), or empty when it is sound. Valid UTF-8
// here is strict: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF.
std::optional<std::string> tensor_name_fault(std::string_view name);

// The name as it can be shown in a message: control bytes, DEL and bytes that
// are not part of valid UTF-8 are spelled \xNN, a backslash as two.
std::string printable_tensor_name(std::string_view name);

}  // namespace engine::assets
