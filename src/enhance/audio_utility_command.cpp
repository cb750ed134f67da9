/*
 * Implements the audio utility command line. Arguments are parsed into a Command, the input is
 * inspected to choose between the single-file and the folder functions of the batch utilities, and
 * every written path is printed on its own line. Help and version requests are answered before any
 * parsing. A mistake in the arguments exits with status 2 and the short synopsis, a failure of the
 * run with status 1. The usage text is assembled once from the utility table, so the names,
 * weights files and tensor descriptions it lists follow that table.
 */
#include "enhance/audio_utility_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "enhance/batch_audio_utilities.h"
#include "korvel.h"
#include "runtime/help_option.h"
#include "runtime/thread_count_option.h"
#include "spec/interrupted_outputs.h"

namespace engine::enhance {
namespace fs = std::filesystem;

namespace {

// Filled only by parse, where kind and name are checked against the utility table, so run hands
// them on without further checks.
struct Command {
    AudioUtilityKind kind = AudioUtilityKind::denoise;
    std::string name;
    fs::path input;
    fs::path output;
    AudioUtilityOptions options;
};

// Appends `text` to `out` in lines of at most 79 characters, each beginning
// with `indent` blanks.
void append_wrapped(std::string& out, std::string_view text, std::size_t indent) {
    // Words are split at single spaces, so two spaces in a row yield an empty word that still
    // costs a column, and the first word of a line is placed even when it alone passes column 79.
    // Example with indent 6: after "tensors:" the column is 14, and a following word of 70
    // characters would reach 85, so it starts a new line at column 6. Empty text appends only a
    // newline.
    std::size_t column = 0;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        if (column == 0 || column + 1 + word.size() > 79) {
            if (column != 0) out += "\n";
            out.append(indent, ' ');
            column = indent;
        } else {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        // npos means the last word was just taken; otherwise the text resumes after the one space.
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    out += "\n";
}

// Names of one kind in table order, comma separated; for super_resolve this is only "flashsr".
std::string names_of(AudioUtilityKind kind) {
    std::string names;
    for (const AudioUtilityInfo& info : list_audio_utilities()) {
        if (info.kind == kind) names += (names.empty() ? "" : ", ") + std::string(info.name);
    }
    return names;
}

constexpr const char* kSynopsis =
    "usage: korvel_audio denoise NAME INPUT OUTPUT [options]\n"
    "       korvel_audio super-resolve [flashsr] INPUT OUTPUT [options]\n"
    "       korvel_audio --help | --version\n";

// The usage text; the utility names and weights files come from the utility table.
std::string make_usage() {
    std::string text = std::string(kSynopsis) +
                       "\n"
                       "Runs a built-in audio utility over a WAV file or over every WAV file of a\n"
                       "folder (not recursive). With a folder, OUTPUT is a folder and each output\n"
                       "is named after its input: <stem>_<NAME>.wav. Outputs are 16-bit PCM mono;\n"
                       "inputs of any rate and channel count are mixed down and resampled first.\n"
                       "An output that is a regular file when checked and is not one of the run's\n"
                       "inputs is replaced, while it is still that very file (held open from the\n"
                       "check, and exchanged with the finished output in one step); nothing that\n"
                       "appears there during the run is, nor another file put in its place, nor\n"
                       "another user's file in a sticky folder (there is no --overwrite: the\n"
                       "converter, korvel_convert, is the one that asks for it). A run never\n"
                       "overwrites a file it reads (an input, or the utility's weights file),\n"
                       "writes through a symbolic link (nor one put where it is to make a\n"
                       "folder), or writes into a folder that is a file, a symbolic link that\n"
                       "leads nowhere or one it may not search or write into (one it may not\n"
                       "read is fine, as for cp): its outputs are checked before the model\n"
                       "loads, where they will be once the missing folders are made\n"
                       "(\"new/../in/a.wav\" is in/a.wav), and written into the very folder\n"
                       "checked (a folder it makes must be a folder of its user); a refused\n"
                       "run creates nothing. Each folder made and each existing output is held\n"
                       "open until the run ends: the soft limit on open files is raised where\n"
                       "needed, and a run the hard limit cannot serve is refused before the\n"
                       "model loads. An empty OUTPUT, and names or paths longer than the system\n"
                       "allows, are refused the same way. An INPUT that does not exist is named\n"
                       "as such, one that cannot be followed (a loop of symbolic links) with the\n"
                       "reason. A failed run removes the output folders it created (and only\n"
                       "those) while they are empty. A run stopped by a signal whose default\n"
                       "action ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,\n"
                       "SIGALRM, SIGUSR1 and the like, but not the fault signals SIGSEGV, SIGBUS,\n"
                       "SIGFPE, SIGILL, SIGTRAP and SIGSYS, which keep their default action) does\n"
                       "the same, leaves no temporary file behind and exits with 128 + the\n"
                       "signal's number.\n"
                       "\n";
    // Both name lists are wrapped because they grow with the table.
    append_wrapped(text, "denoisers: " + names_of(AudioUtilityKind::denoise), 0);
    append_wrapped(text, "super-resolution (16 kHz to 48 kHz): " + names_of(AudioUtilityKind::super_resolve), 0);
    text +=
        "\n"
        "Weights: none ship with korvel. Each utility reads one safetensors file\n"
        "under the assets root (--assets) that you supply, its tensors named as\n"
        "below; a missing file is reported with its path.\n";
    // Each utility gets a line with its weights path in generic, forward-slash form, followed by
    // its tensor description wrapped under a six-blank indent.
    for (const AudioUtilityInfo& info : list_audio_utilities()) {
        const AudioUtilityWeightsFile file = audio_utility_weights_file(info.name);
        text +=
            "  " + std::string(info.name) + ": " + file.path.generic_string() + " (" + std::string(file.format) + ")\n";
        append_wrapped(text, "tensors: " + std::string(file.tensors), 6);
    }
    text +=
        "\n"
        "options:\n"
        "  --assets DIR    root of the utility weights (default:\n"
        "                  " +
        default_audio_utility_root().string() +
        ")\n"
        "  --threads N     CPU threads for the model, 1 to 4096 (default: every CPU\n"
        "                  the process may run on)\n"
        "  --version       show the program's version\n"
        "  --help          show this text\n";
    return text;
}

// Options may come before, between or after the positional words, and a repeated option keeps its
// last value; the defaults are set before the loop so options override them. A lone "-" counts as
// positional, since only arguments longer than one character that start with '-' are options.
Command parse(const std::vector<std::string>& args) {
    Command command;
    command.options.assets_root = default_audio_utility_root();
    command.options.backend.threads = runtime::default_thread_count_option();
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument as the value whatever it looks like, so "--assets --threads"
        // sets the root to "--threads"; i is advanced past the value.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--assets") {
            command.options.assets_root = value();
        } else if (arg == "--threads") {
            command.options.backend.threads = runtime::parse_thread_count_option(value());
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw std::invalid_argument("unknown option: " + arg + " (see --help)");
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) throw std::invalid_argument("missing command (denoise or super-resolve)");
    const std::string verb = positional[0];
    // The name may be left out after super-resolve: "super-resolve in.wav out.wav" becomes
    // super-resolve, flashsr, in.wav, out.wav. Only exactly three words trigger this, so the
    // four-word form is left as given.
    if (verb == "super-resolve" && positional.size() == 3) positional.insert(positional.begin() + 1, "flashsr");
    if (verb != "denoise" && verb != "super-resolve") throw std::invalid_argument("unknown command: " + verb);
    if (positional.size() != 4) throw std::invalid_argument(verb + " needs NAME, INPUT and OUTPUT");
    command.kind = verb == "denoise" ? AudioUtilityKind::denoise : AudioUtilityKind::super_resolve;
    command.name = positional[1];
    const std::optional<AudioUtilityInfo> utility = find_audio_utility(command.name);
    // A name of the other kind is refused too: "denoise flashsr IN OUT" fails and lists only the
    // denoisers.
    if (!utility || utility->kind != command.kind) {
        throw std::invalid_argument("unknown " + verb + " utility: " + command.name +
                                    " (valid: " + names_of(command.kind) + ")");
    }
    command.input = positional[2];
    command.output = positional[3];
    return command;
}

std::vector<fs::path> run(const Command& c) {
    const bool denoise = c.kind == AudioUtilityKind::denoise;
    // Whether INPUT is a file or a folder decides what OUTPUT is; an input
    // that is neither, or that cannot be followed (a loop of links), is named
    // before OUTPUT is judged by it.
    struct stat info {};
    // stat follows symbolic links, so a link to a folder counts as a folder and a loop of links
    // fails with ELOOP.
    if (::stat(c.input.c_str(), &info) != 0) {
        // errno is saved at once, before building the message can change it.
        const int error = errno;
        // ENOTDIR, as for a path whose parent is a file, is treated like a missing input.
        if (error == ENOENT || error == ENOTDIR)
            throw std::runtime_error("audio utility input does not exist: " + c.input.string());
        throw std::runtime_error("audio utility input cannot be read: " + c.input.string() + ": " +
                                 std::strerror(error));
    }
    // A folder input makes OUTPUT a folder, and the batch function returns the files it wrote.
    if (S_ISDIR(info.st_mode)) {
        return denoise ? denoise_audio_directory(c.input, c.output, c.name, c.options)
                       : super_resolve_audio_directory(c.input, c.output, c.name, c.options);
    }
    if (denoise) {
        denoise_audio_file(c.input, c.output, c.name, c.options);
    } else {
        super_resolve_audio_file(c.input, c.output, c.name, c.options);
    }
    // For a single file, the output path is returned as given.
    return {c.output};
}

}  // namespace

const std::string& audio_utility_command_usage() {
    // Built on first use and kept for the life of the program; the static is initialised once even
    // with concurrent callers.
    static const std::string usage = make_usage();
    return usage;
}

int run_audio_utility_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Help and version are looked for before parse is called, so they are answered even when the
    // other arguments would not parse.
    switch (runtime::find_help_option(args)) {
        case runtime::HelpOption::help:
            out << audio_utility_command_usage();
            return 0;
        case runtime::HelpOption::version:
            out << "korvel_audio " << korvel_build_version() << "\n";
            return 0;
        case runtime::HelpOption::none:
            break;
    }
    // Declared outside the try so the parsed command stays in scope for the run.
    Command command;
    try {
        command = parse(args);
    } catch (const std::exception& error) {
        err << "korvel_audio: " << error.what() << "\n\n"
            << kSynopsis << "See korvel_audio --help for the utilities, their weights and the options.\n";
        return 2;
    }
    try {
        // Paths are printed only after run returns, so a run that throws prints none of them.
        for (const fs::path& written : run(command)) out << written.string() << "\n";
    } catch (const std::exception& error) {
        spec::end_by_pending_interrupt();  // a run ended by a signal ends by it
        err << "korvel_audio: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace engine::enhance
