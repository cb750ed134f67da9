// --help (or -h) and --version, which every program answers wherever they
// stand among its arguments, before it reads any other argument.
#pragma once

#include <string>
#include <vector>

namespace engine::runtime {

enum class HelpOption { none, help, version };

// The first of them among the arguments (the program's name left out).
HelpOption find_help_option(const std::vector<std::string>& args);

}  // namespace engine::runtime
