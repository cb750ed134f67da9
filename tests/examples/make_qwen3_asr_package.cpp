// Writes a tiny Qwen3 ASR package (random weights, configuration and
// tokenizer files) into the directory given, without a model specification
// beside it, so that loading it relies on the runtime's own specs.
// Usage: korvel_make_qwen3_asr_package <directory> | --help
#include <cstdio>
#include <exception>

#include "examples/package_maker_arguments.h"
#include "support/qwen3_asr_test_package.h"

int main(int argc, char** argv) {
    if (const int status =
            engine::test::check_package_maker_arguments(argc, argv, "a tiny Qwen3 ASR package (random weights)");
        status >= 0) {
        return status;
    }
    try {
        engine::test::Qwen3ASRTestPackageOptions options;
        options.install_model_spec = false;
        engine::test::write_qwen3_asr_test_package(argv[1], options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
