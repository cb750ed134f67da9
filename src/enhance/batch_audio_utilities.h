// Running a built-in audio utility over WAV files: one file to a given path,
// or every WAV file of a directory to outputs named after the inputs
// ("<stem>_<utility>.wav"), as 16-bit PCM mono at the model's output rate.
//
// A run never overwrites a file it reads (its WAV inputs and the utility's
// weights file) or one of its own earlier outputs: every output path is
// planned and checked before the model loads ("audio utility output is an
// input file: <path>"). Each output is written under a temporary name beside
// it and renamed into place; an output path that is a symbolic link, that
// ends in a separator, or that exists and is not a regular file (a folder,
// FIFO, device or socket), is refused, as is an output folder that is, or
// lies under, something other than a directory (a symbolic link that leads
// nowhere included), as are names and paths longer than the system allows;
// a refused run creates nothing. The checks judge the output's folder as the
// system will resolve it once its missing folders are made, and the write
// goes to the very folder checked; a folder the run makes must be a folder
// of the run's user, and a link put where it is to make one is
// refused. A folder the run may not search or write into is refused before
// the model loads too (read permission is not needed). An existing output
// that is a regular file and not an input is replaced while it is still the
// file checked, which the run holds open until then and exchanges with the
// finished output in one step; nothing that appears there meanwhile, no
// other file put in its place and no other user's file in a sticky folder
// is. The run makes room for what it holds open (the soft limit on open
// files is raised, or the run is refused before the model). The output folders
// a run creates (those its own mkdir made, never one that was there) are
// removed again when it fails, or is ended by a signal, having written
// nothing into them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "enhance/audio_utilities.h"

namespace engine::enhance {

// Returns the outputs written, in processing order.
std::vector<std::filesystem::path> denoise_audio_directory(const std::filesystem::path& input_dir,
                                                           const std::filesystem::path& output_dir,
                                                           std::string_view model, const AudioUtilityOptions& options);
void denoise_audio_file(const std::filesystem::path& input, const std::filesystem::path& output, std::string_view model,
                        const AudioUtilityOptions& options);
std::vector<std::filesystem::path> super_resolve_audio_directory(const std::filesystem::path& input_dir,
                                                                 const std::filesystem::path& output_dir,
                                                                 std::string_view model,
                                                                 const AudioUtilityOptions& options);
void super_resolve_audio_file(const std::filesystem::path& input, const std::filesystem::path& output,
                              std::string_view model, const AudioUtilityOptions& options);

// The regular files of `directory` (not recursive) with a ".wav" extension in
// any letter case, sorted by name.
std::vector<std::filesystem::path> list_wav_files(const std::filesystem::path& directory);
bool has_wav_extension(const std::filesystem::path& path);

}  // namespace engine::enhance
