#include "enhance/batch_audio_utilities.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "audio/audio_convert.h"
#include "audio/wav_writer.h"
#include "enhance/audio_utility_models.h"
#include "spec/atomic_output_file.h"
#include "spec/output_folder.h"

namespace engine::enhance {
namespace fs = std::filesystem;
namespace {

fs::path output_name(const fs::path& input, const fs::path& output_dir, const std::string& suffix) {
    return output_dir / (input.stem().string() + suffix + ".wav");
}

constexpr std::string_view kOutputWhat = "audio utility output";
constexpr std::string_view kFolderWhat = "audio utility output directory";

// Where the run writes: an existing output is replaced as long as it is a
// regular file and no file the run reads.
spec::OutputRules output_rules(const std::vector<fs::path>& inputs, const fs::path& weights) {
    std::vector<fs::path> read = inputs;
    read.push_back(weights);
    return {spec::OutputReplacement::regular_file, spec::identities_of(read)};
}

// The one weights file the utility reads under the assets root.
fs::path weights_file(std::string_view model, const AudioUtilityOptions& options) {
    return options.assets_root / audio_utility_weights_file(model).path;
}

// Refuses outputs that name a file the run reads (an input or the utility's
// weights) or that another input of the same run also writes, judged where
// the outputs will be once their folder is made, and a folder the run could
// not write into. Returns, for each output, the rules it is written by: with
// what the check found at its name, held, which the commit obeys. Makes room
// first for the open files the run will hold.
std::vector<spec::OutputRules> check_planned_outputs(const spec::PlannedOutputFolder& folder,
                                                     const std::vector<fs::path>& inputs,
                                                     const std::vector<fs::path>& outputs,
                                                     const spec::OutputRules& rules) {
    const int existing = folder.to_make.empty() ? folder.existing.fd() : -1;
    // The run holds each output that exists from here until it ends, and the
    // folders it makes: room is made for them first.
    std::size_t to_hold = 0;
    for (const fs::path& output : outputs) {
        struct stat info {};
        if (existing >= 0 && ::fstatat(existing, output.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) ++to_hold;
    }
    spec::make_room_for_output(folder, to_hold, kFolderWhat);
    std::vector<spec::OutputRules> checked;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // A link is not written through, and a folder, FIFO, device or socket
        // is never replaced by a file. In a folder still to be made nothing
        // is there.
        spec::check_output_name_length(existing, outputs[i], kOutputWhat);
        checked.push_back(rules);
        if (existing >= 0) {
            checked.back().at_check = spec::judge_output_target(folder.existing, outputs[i], kOutputWhat, rules);
        } else if (!outputs[i].has_filename() || outputs[i].filename() == "." || outputs[i].filename() == "..") {
            throw std::runtime_error(std::string(kOutputWhat) + " is not a regular file: " + outputs[i].string());
        } else {
            checked.back().at_check = spec::OutputTarget{};
        }
        // The outputs share one folder: the same name is the same file.
        for (std::size_t j = 0; j < i; ++j) {
            if (outputs[i].filename() == outputs[j].filename()) {
                throw std::runtime_error("audio utility inputs " + inputs[j].string() + " and " + inputs[i].string() +
                                         " would both write " + outputs[i].string());
            }
        }
    }
    // The folder the outputs go into, or the one the missing folders are made
    // in, must take new names.
    if (const int error = spec::folder_write_error(folder.existing.fd())) {
        const std::string why = std::strerror(error);
        if (!folder.to_make.empty())
            throw std::runtime_error(std::string(kFolderWhat) +
                                     " cannot be created: " + folder.to_make.front().shown.string() + ": " + why);
        if (!outputs.empty())
            throw std::runtime_error("could not open " + std::string(kOutputWhat) + ": " + outputs.front().string() +
                                     ": " + why);
    }
    return checked;
}

// The WAV writer writes beside `output` in the folder made for it and renames
// into place, removing its temporary file on failure.
void write_output(const spec::OutputFolder& folder, const fs::path& output, const spec::OutputRules& rules,
                  const MonoWaveform& waveform) {
    audio::write_wav_file(folder, output, kOutputWhat, rules, waveform.sample_rate, 1, waveform.samples,
                          audio::WavWriteOptions{});
}

void process_file(const LoadedAudioUtility& utility, const spec::OutputFolder& folder, const fs::path& input,
                  const fs::path& output, const spec::OutputRules& rules) {
    const std::vector<float> samples = audio::load_wav_mono_at_rate(input, utility.input_rate);
    write_output(folder, output, rules, utility.process(samples));
}

std::string written_list(const std::vector<fs::path>& written) {
    if (written.empty()) return "nothing written before it";
    std::string text = "written before it: ";
    for (std::size_t i = 0; i < written.size(); ++i) text += (i > 0 ? ", " : "") + written[i].string();
    return text;
}

std::vector<fs::path> run_directory(AudioUtilityKind kind, const fs::path& input_dir, const fs::path& output_dir,
                                    std::string_view model, const AudioUtilityOptions& options) {
    require_audio_utility_of_kind(kind, model);
    // The folder is listed once and its outputs are planned and checked
    // before the model loads. An input folder that cannot be listed is
    // reported once the model has loaded, after any missing assets.
    std::vector<fs::path> inputs;
    std::exception_ptr listing_error;
    try {
        inputs = list_wav_files(input_dir);
    } catch (const std::runtime_error&) {
        listing_error = std::current_exception();
    }
    // An empty OUTPUT names no folder (not the working folder).
    spec::refuse_empty_output(output_dir, kOutputWhat);
    const spec::PlannedOutputFolder planned = spec::plan_output_folder(output_dir, kFolderWhat);
    std::vector<fs::path> outputs;
    for (const fs::path& input : inputs)
        outputs.push_back(output_name(input, output_dir, audio_utility_output_suffix(model)));
    const std::vector<spec::OutputRules> rules =
        check_planned_outputs(planned, inputs, outputs, output_rules(inputs, weights_file(model, options)));
    const LoadedAudioUtility utility = load_audio_utility(kind, model, options);
    if (listing_error) std::rethrow_exception(listing_error);

    spec::CreatedOutputFolders folders(planned, kFolderWhat);
    std::vector<fs::path> written;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        try {
            process_file(utility, folders.folder(), inputs[i], outputs[i], rules[i]);
            written.push_back(outputs[i]);
        } catch (const std::exception& error) {
            throw std::runtime_error(std::string(error.what()) + " (failed on " + inputs[i].string() + "; " +
                                     written_list(written) + ")");
        }
    }
    folders.keep();
    return written;
}

void run_file(AudioUtilityKind kind, const fs::path& input, const fs::path& output, std::string_view model,
              const AudioUtilityOptions& options) {
    require_audio_utility_of_kind(kind, model);
    spec::refuse_empty_output(output, kOutputWhat);
    const spec::PlannedOutputFolder planned = spec::plan_output_folder(output.parent_path(), kFolderWhat);
    const std::vector<spec::OutputRules> rules =
        check_planned_outputs(planned, {input}, {output}, output_rules({input}, weights_file(model, options)));
    const LoadedAudioUtility utility = load_audio_utility(kind, model, options);
    const std::vector<float> samples = audio::load_wav_mono_at_rate(input, utility.input_rate);
    const MonoWaveform result = utility.process(samples);
    spec::CreatedOutputFolders folders(planned, kFolderWhat);
    write_output(folders.folder(), output, rules.front(), result);
    folders.keep();
}

}  // namespace

std::vector<fs::path> denoise_audio_directory(const fs::path& input_dir, const fs::path& output_dir,
                                              std::string_view model, const AudioUtilityOptions& options) {
    return run_directory(AudioUtilityKind::denoise, input_dir, output_dir, model, options);
}

void denoise_audio_file(const fs::path& input, const fs::path& output, std::string_view model,
                        const AudioUtilityOptions& options) {
    run_file(AudioUtilityKind::denoise, input, output, model, options);
}

std::vector<fs::path> super_resolve_audio_directory(const fs::path& input_dir, const fs::path& output_dir,
                                                    std::string_view model, const AudioUtilityOptions& options) {
    return run_directory(AudioUtilityKind::super_resolve, input_dir, output_dir, model, options);
}

void super_resolve_audio_file(const fs::path& input, const fs::path& output, std::string_view model,
                              const AudioUtilityOptions& options) {
    run_file(AudioUtilityKind::super_resolve, input, output, model, options);
}

bool has_wav_extension(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".wav";
}

std::vector<fs::path> list_wav_files(const fs::path& directory) {
    if (!fs::is_directory(fs::status(directory))) {
        throw std::runtime_error("audio utility input directory is missing: " + directory.string());
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        if (!has_wav_extension(entry.path())) continue;
        // An entry that cannot be followed (a loop of links) is named with
        // the reason, as an INPUT is; a link that leads nowhere is no file.
        std::error_code error;
        const fs::file_status status = entry.status(error);
        if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
            throw std::runtime_error("audio utility input cannot be read: " + entry.path().string() + ": " +
                                     error.message());
        }
        if (fs::is_regular_file(status)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        throw std::runtime_error("audio utility input directory contains no WAV files: " + directory.string());
    }
    return files;
}

}  // namespace engine::enhance
