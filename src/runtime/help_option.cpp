/*
 * Scans the arguments in order and stops at the first help or version flag, so whichever comes
 * first wins.
 */
#include "runtime/help_option.h"

namespace engine::runtime {

HelpOption find_help_option(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") return HelpOption::help;
        if (arg == "--version") return HelpOption::version;
    }
    return HelpOption::none;
}

}  // namespace engine::runtime
