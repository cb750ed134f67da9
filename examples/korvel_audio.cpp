// Denoises or super-resolves WAV files and folders with the built-in audio
// utilities (a developer tool over the library's internals).
#include <iostream>
#include <string>
#include <vector>

#include "enhance/audio_utility_command.h"
#include "spec/interrupted_outputs.h"

int main(int argc, char** argv) {
    engine::spec::remove_temporary_outputs_on_interrupt();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status = engine::enhance::run_audio_utility_command(args, std::cout, std::cerr);
    // A signal that came as the run ended decides the status all the same.
    engine::spec::end_by_pending_interrupt();
    return status;
}
