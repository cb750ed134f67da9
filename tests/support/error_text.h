#pragma once

#include <exception>
#include <string>

namespace engine::test {

// The what() text of the exception that f throws, or "<no error>".
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

}  // namespace engine::test
