#include "enhance/audio_utility_command.h"

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "enhance/batch_audio_utilities.h"

namespace engine::enhance {
namespace fs = std::filesystem;

const char* const kAudioUtilityCommandUsage =
    "usage: korvel_audio denoise NAME INPUT OUTPUT [options]\n"
    "       korvel_audio super-resolve [flashsr] INPUT OUTPUT [options]\n"
    "\n"
    "Runs a built-in audio utility over a WAV file or over every WAV file of a\n"
    "folder (not recursive). With a folder, OUTPUT is a folder and each output\n"
    "is named after its input: <stem>_<NAME>.wav. Outputs are 16-bit PCM mono;\n"
    "inputs of any rate and channel count are mixed down and resampled first.\n"
    "A run never overwrites one of its inputs.\n"
    "\n"
    "denoisers: deepfilternet2, rnnoise, zipenhancer, gtcrn, gtcrn_streaming,\n"
    "           gtcrn_dns3, gtcrn_vctk\n"
    "super-resolution (16 kHz to 48 kHz): flashsr\n"
    "\n"
    "options:\n"
    "  --assets DIR    root of the utility assets (default:\n"
    "                  assets/framework/audio_utilities)\n"
    "  --threads N     CPU threads for the model (default: 1)\n"
    "  --help          show this text\n";

namespace {

struct Command {
    AudioUtilityKind kind = AudioUtilityKind::denoise;
    std::string name;
    fs::path input;
    fs::path output;
    AudioUtilityOptions options;
};

int parse_threads(const std::string& text) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 1) throw std::invalid_argument("--threads needs a positive number: " + text);
    return value;
}

Command parse(const std::vector<std::string>& args) {
    Command command;
    command.options.assets_root = default_audio_utility_root();
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--assets") {
            command.options.assets_root = value();
        } else if (arg == "--threads") {
            command.options.backend.threads = parse_threads(value());
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw std::invalid_argument("unknown option: " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) throw std::invalid_argument("missing command (denoise or super-resolve)");
    const std::string verb = positional[0];
    if (verb == "super-resolve" && positional.size() == 3) positional.insert(positional.begin() + 1, "flashsr");
    if (verb != "denoise" && verb != "super-resolve") throw std::invalid_argument("unknown command: " + verb);
    if (positional.size() != 4) throw std::invalid_argument(verb + " needs NAME, INPUT and OUTPUT");
    command.kind = verb == "denoise" ? AudioUtilityKind::denoise : AudioUtilityKind::super_resolve;
    command.name = positional[1];
    command.input = positional[2];
    command.output = positional[3];
    return command;
}

std::vector<fs::path> run(const Command& c) {
    const bool denoise = c.kind == AudioUtilityKind::denoise;
    if (fs::is_directory(c.input)) {
        return denoise ? denoise_audio_directory(c.input, c.output, c.name, c.options)
                       : super_resolve_audio_directory(c.input, c.output, c.name, c.options);
    }
    if (denoise) {
        denoise_audio_file(c.input, c.output, c.name, c.options);
    } else {
        super_resolve_audio_file(c.input, c.output, c.name, c.options);
    }
    return {c.output};
}

}  // namespace

int run_audio_utility_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            out << kAudioUtilityCommandUsage;
            return 0;
        }
    }
    Command command;
    try {
        command = parse(args);
    } catch (const std::exception& error) {
        err << "korvel_audio: " << error.what() << "\n\n" << kAudioUtilityCommandUsage;
        return 2;
    }
    try {
        for (const fs::path& written : run(command)) out << written.string() << "\n";
    } catch (const std::exception& error) {
        err << "korvel_audio: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace engine::enhance
