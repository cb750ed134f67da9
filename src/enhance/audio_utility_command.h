// The command line of the audio utility tool: denoise or super-resolve a WAV
// file or a folder of WAV files with a built-in utility.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace engine::enhance {

// The text of --help, its utility names and weights files taken from the
// audio utility table.
const std::string& audio_utility_command_usage();

// Runs one command (arguments without the program name); prints each file
// written to `out`, errors and usage to `err`. Returns the exit status: 0,
// 2 for a mistake in the arguments, 1 for a failure of the run.
int run_audio_utility_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace engine::enhance
