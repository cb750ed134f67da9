// The command line of the test package makers: one directory to write, or
// --help (-h) for the usage.
#pragma once

#include <cstdio>
#include <cstring>

namespace engine::test {

// -1 when the run goes on with argv[1] as the directory; otherwise the exit
// status, after the usage is printed: 0 for --help or -h (on standard
// output), 2 for anything else, an option included (on standard error), so
// that no folder is ever named after an option.
inline int check_package_maker_arguments(int argc, char** argv, const char* what) {
    const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    if (argc == 2 && !help && argv[1][0] != '-') return -1;
    std::fprintf(help ? stdout : stderr, "usage: %s <directory>\nWrites %s into the directory.\n", argv[0], what);
    return help ? 0 : 2;
}

}  // namespace engine::test
