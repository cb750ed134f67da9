// Writes a small synthetic MarbleNet VAD package (random weights, sidecar
// configuration, labels) into the directory given, for the example host's
// tests. Usage: korvel_make_marblenet_package <directory> | --help
#include <cstdio>
#include <exception>

#include "examples/package_maker_arguments.h"
#include "support/marblenet_test_package.h"

int main(int argc, char** argv) {
    if (const int status = engine::test::check_package_maker_arguments(
            argc, argv, "a small synthetic MarbleNet VAD package (random weights)");
        status >= 0) {
        return status;
    }
    try {
        namespace pkg = engine::models::marblenet_vad::testing;
        pkg::write_test_package(pkg::make_test_model(pkg::small_model_spec()), argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
