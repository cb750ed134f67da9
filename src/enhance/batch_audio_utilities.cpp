#include "enhance/batch_audio_utilities.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "audio/audio_convert.h"
#include "audio/wav_writer.h"
#include "enhance/audio_utility_models.h"
#include "spec/atomic_output_file.h"
#include "spec/interrupted_outputs.h"

namespace engine::enhance {
namespace fs = std::filesystem;
namespace {

fs::path output_name(const fs::path& input, const fs::path& output_dir, const std::string& suffix) {
    return output_dir / (input.stem().string() + suffix + ".wav");
}

constexpr std::string_view kOutputWhat = "audio utility output";

// The folder an output goes to is an existing directory or can be made one:
// the nearest of it and its parents that exists (links followed) is a
// directory, and is not a symbolic link that leads nowhere.
void check_output_folder(const fs::path& folder) {
    const auto refuse = [](const fs::path& at, const char* why) {
        throw std::runtime_error("audio utility output directory cannot be created: " + at.string() + why);
    };
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) == 0) {
            if (::stat(at.c_str(), &info) != 0) refuse(at, " is a symbolic link that leads nowhere");
            if (!S_ISDIR(info.st_mode)) refuse(at, " is not a directory");
            return;
        }
        if (at == at.parent_path()) return;
    }
}

// Creates an output folder and the missing folders above it, one component
// of the path as written at a time. A folder is the run's own only when its
// mkdir created it: one that exists already (or appears meanwhile) is never
// counted, whatever ".." or "." the path holds. Unless kept, the folders the
// run created are removed again on destruction, deepest first, while they
// are still empty (rmdir leaves one that holds anything), so that a failed
// run leaves no empty folder behind. They are held for the signal handlers
// too, which remove them the same way when the program is ended by a signal.
class CreatedOutputFolders {
public:
    explicit CreatedOutputFolders(const fs::path& folder) {
        fs::path at;
        for (const fs::path& part : folder) {
            at /= part;
            auto held = std::make_unique<spec::InterruptRemovablePath>();
            if (held->create_folder(at, 0777) == 0) {
                created_.push_back({at, std::move(held)});
                continue;
            }
            const int error = errno;
            struct stat info {};
            if (error == EEXIST || ::stat(at.c_str(), &info) == 0) continue;  // not the run's
            remove_empty();
            throw std::runtime_error("audio utility output directory cannot be created: " + at.string() + ": " +
                                     std::strerror(error));
        }
    }
    ~CreatedOutputFolders() { remove_empty(); }
    CreatedOutputFolders(const CreatedOutputFolders&) = delete;
    CreatedOutputFolders& operator=(const CreatedOutputFolders&) = delete;

    void keep() { created_.clear(); }

private:
    struct Created {
        fs::path path;
        std::unique_ptr<spec::InterruptRemovablePath> held;
    };

    void remove_empty() noexcept {
        for (auto folder = created_.rbegin(); folder != created_.rend(); ++folder) ::rmdir(folder->path.c_str());
        created_.clear();
    }

    std::vector<Created> created_;  // in the order created
};

// The one weights file the utility reads under the assets root.
fs::path weights_file(std::string_view model, const AudioUtilityOptions& options) {
    return options.assets_root / audio_utility_weights_file(model).path;
}

// Refuses outputs that name a file the run reads (an input or the utility's
// weights) or that another input of the same run also writes.
void check_planned_outputs(const std::vector<fs::path>& inputs, const std::vector<fs::path>& outputs,
                           const fs::path& weights) {
    std::vector<fs::path> read = inputs;
    read.push_back(weights);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // A link is not written through, and a folder, FIFO, device or socket
        // is never replaced by a file.
        spec::check_named_output_target(outputs[i], kOutputWhat);
        spec::refuse_output_among_inputs(outputs[i], read, kOutputWhat);
        for (std::size_t j = 0; j < i; ++j) {
            if (outputs[i].lexically_normal() == outputs[j].lexically_normal()) {
                throw std::runtime_error("audio utility inputs " + inputs[j].string() + " and " + inputs[i].string() +
                                         " would both write " + outputs[i].string());
            }
        }
    }
}

// The WAV writer writes beside `output` and renames into place, removing its
// temporary file on failure.
void write_output(const fs::path& output, const MonoWaveform& waveform) {
    spec::check_named_output_target(output, kOutputWhat);
    audio::write_wav_file_pcm16(output, waveform.sample_rate, 1, waveform.samples);
}

void process_file(const LoadedAudioUtility& utility, const fs::path& input, const fs::path& output) {
    const std::vector<float> samples = audio::load_wav_mono_at_rate(input, utility.input_rate);
    write_output(output, utility.process(samples));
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
    check_output_folder(output_dir);
    std::vector<fs::path> outputs;
    for (const fs::path& input : inputs)
        outputs.push_back(output_name(input, output_dir, audio_utility_output_suffix(model)));
    check_planned_outputs(inputs, outputs, weights_file(model, options));
    const LoadedAudioUtility utility = load_audio_utility(kind, model, options);
    if (listing_error) std::rethrow_exception(listing_error);

    CreatedOutputFolders folders(output_dir);
    std::vector<fs::path> written;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        try {
            process_file(utility, inputs[i], outputs[i]);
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
    check_output_folder(output.parent_path());
    check_planned_outputs({input}, {output}, weights_file(model, options));
    const LoadedAudioUtility utility = load_audio_utility(kind, model, options);
    const std::vector<float> samples = audio::load_wav_mono_at_rate(input, utility.input_rate);
    const MonoWaveform result = utility.process(samples);
    CreatedOutputFolders folders(output.parent_path());
    write_output(output, result);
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
        if (entry.is_regular_file() && has_wav_extension(entry.path())) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        throw std::runtime_error("audio utility input directory contains no WAV files: " + directory.string());
    }
    return files;
}

}  // namespace engine::enhance
