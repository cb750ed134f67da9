#include "enhance/batch_audio_utilities.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <system_error>

#include "audio/audio_convert.h"
#include "audio/wav_writer.h"
#include "enhance/audio_utility_models.h"
#include "spec/atomic_output_file.h"

namespace engine::enhance {
namespace fs = std::filesystem;
namespace {

fs::path output_name(const fs::path& input, const fs::path& output_dir, const std::string& suffix) {
    return output_dir / (input.stem().string() + suffix + ".wav");
}

bool is_link(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// True when both name one existing file.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

// An output may be missing or a regular file: a link is not written through,
// and a folder, FIFO, device or socket is never replaced by a file.
void check_output_target(const fs::path& output) {
    if (is_link(output)) throw std::runtime_error("audio utility output is a symbolic link: " + output.string());
    spec::check_output_target(output, "audio utility output");
}

// Refuses outputs that name an input or another output of the same run.
void check_planned_outputs(const std::vector<fs::path>& inputs, const std::vector<fs::path>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        check_output_target(outputs[i]);
        for (const fs::path& input : inputs) {
            if (same_file(outputs[i], input)) {
                throw std::runtime_error("audio utility output would overwrite an input file: " + outputs[i].string() +
                                         " (from " + inputs[i].string() + ")");
            }
        }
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
    check_output_target(output);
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
    const LoadedAudioUtility utility = load_audio_utility(kind, model, options);
    const std::vector<fs::path> inputs = list_wav_files(input_dir);
    std::vector<fs::path> outputs;
    for (const fs::path& input : inputs) outputs.push_back(output_name(input, output_dir, utility.suffix));
    check_planned_outputs(inputs, outputs);

    std::vector<fs::path> written;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        try {
            const fs::path output = audio_utility_output_path(inputs[i], output_dir, utility.suffix);
            process_file(utility, inputs[i], output);
            written.push_back(output);
        } catch (const std::exception& error) {
            throw std::runtime_error(std::string(error.what()) + " (failed on " + inputs[i].string() + "; " +
                                     written_list(written) + ")");
        }
    }
    return written;
}

void run_file(AudioUtilityKind kind, const fs::path& input, const fs::path& output, std::string_view model,
              const AudioUtilityOptions& options) {
    check_output_target(output);
    const LoadedAudioUtility utility = load_audio_utility(kind, model, options);
    if (same_file(input, output) || input.lexically_normal() == output.lexically_normal()) {
        throw std::runtime_error("audio utility output is the input file: " + output.string());
    }
    const std::vector<float> samples = audio::load_wav_mono_at_rate(input, utility.input_rate);
    const MonoWaveform result = utility.process(samples);
    if (output.has_parent_path()) fs::create_directories(output.parent_path());
    write_output(output, result);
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

fs::path audio_utility_output_path(const fs::path& input, const fs::path& output_dir, const std::string& suffix) {
    fs::create_directories(output_dir);
    return output_name(input, output_dir, suffix);
}

}  // namespace engine::enhance
