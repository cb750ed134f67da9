// Writes a small synthetic MarbleNet VAD package (random weights, sidecar
// configuration, labels) into the directory given, for the example host's
// tests. Usage: korvel_make_marblenet_package <directory>
#include <cstdio>
#include <exception>

#include "support/marblenet_test_package.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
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
