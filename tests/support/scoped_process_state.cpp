/*
 * Saves the working directory or one environment variable in a constructor and puts it back in the
 * destructor.
 */
#include "support/scoped_process_state.h"

#include <cstdlib>
#include <system_error>

namespace engine::test {
namespace {

void set_variable(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::filesystem::path& directory)
    : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    // The error_code overload keeps the destructor from throwing if the saved directory can no
    // longer be entered.
    std::error_code ignored;
    std::filesystem::current_path(saved_, ignored);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // A variable that was unset leaves saved_ empty, so the destructor removes it rather than
    // setting an empty value.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    set_variable(name_, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() { set_variable(name_, saved_); }

}  // namespace engine::test
