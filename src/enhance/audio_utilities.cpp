/*
 * Holds the table of built-in audio utilities and answers lookups against it: a utility's kind and
 * rates, what its loader is handed under an assets root, and the single safetensors file it reads.
 * Every lookup is an exact linear match on the name. Each function that needs a row goes through
 * require_row, which throws the shared unsupported-utility error for an unknown name. The
 * existence checks report a missing directory or file as a runtime_error naming what is expected,
 * while any other filesystem failure is raised as filesystem_error.
 */
#include "enhance/audio_utilities.h"

#include <stdexcept>
#include <string>
#include <system_error>

namespace engine::enhance {
namespace {

constexpr std::string_view kSafetensors = "safetensors";
constexpr std::string_view kGtcrnTensors =
    "GTCRN's PyTorch parameter names, batch norms folded into __bn_scale and __bn_bias, the decoder's transposed "
    "convolutions as __stream_weight";

// One row per utility: its description and the one weights file it reads.
struct UtilityRow {
    AudioUtilityInfo info;
    std::string_view directory;  // asset subdirectory under the root
    std::string_view file;       // the weights file inside it
    bool loader_opens_file;      // the loader is handed the subdirectory and opens `file` itself
    std::string_view tensors;    // what the file's tensors are named after
};

// Several names share the "gtcrn" directory and differ only in their file, and "gtcrn" and
// "gtcrn_streaming" read the same file. The valid-name lists in the header are written out
// separately from this table.
constexpr UtilityRow kUtilities[] = {
    {{"deepfilternet2", AudioUtilityKind::denoise, 48000, 48000},
     "deepfilternet2",
     "deepfilternet2.safetensors",
     true,
     "DeepFilterNet2's PyTorch parameter names (enc., erb_dec., df_dec., mask.erb_inv_fb), F32 only, with the "
     "metadata entry architecture=DeepFilterNet2"},
    {{"rnnoise", AudioUtilityKind::denoise, 48000, 48000},
     "rnnoise",
     "rnnoise10Gb_15.safetensors",
     false,
     "RNNoise's PyTorch parameter names: conv1, conv2, gru1 to gru3 (weight_ih_l0, bias_ih_l0, weight_hh_l0, "
     "bias_hh_l0), dense_out, vad_dense"},
    {{"zipenhancer", AudioUtilityKind::denoise, 16000, 16000},
     "zipenhancer",
     "zipenhancer.safetensors",
     true,
     "ZipEnhancer's PyTorch parameter names (dense_encoder., the Zipformer blocks, the magnitude and phase decoders), "
     "F32 only"},
    {{"gtcrn", AudioUtilityKind::denoise, 16000, 16000}, "gtcrn", "gtcrn_streaming.safetensors", false, kGtcrnTensors},
    {{"gtcrn_streaming", AudioUtilityKind::denoise, 16000, 16000},
     "gtcrn",
     "gtcrn_streaming.safetensors",
     false,
     kGtcrnTensors},
    {{"gtcrn_dns3", AudioUtilityKind::denoise, 16000, 16000}, "gtcrn", "gtcrn_dns3.safetensors", false, kGtcrnTensors},
    {{"gtcrn_vctk", AudioUtilityKind::denoise, 16000, 16000}, "gtcrn", "gtcrn_vctk.safetensors", false, kGtcrnTensors},
    {{"flashsr", AudioUtilityKind::super_resolve, 16000, 48000},
     "flashsr",
     "flashsr.safetensors",
     true,
     "FlashSR generator's PyTorch parameter names: conv_pre, resblocks.0 and resblocks.2 (convs1, convs2, "
     "activations), activation_post, activation_filter, conv_post"},
};

const UtilityRow* find_row(std::string_view name) {
    for (const UtilityRow& row : kUtilities) {
        if (row.info.name == name) return &row;
    }
    return nullptr;
}

const UtilityRow& require_row(std::string_view name) {
    if (const UtilityRow* row = find_row(name)) return *row;
    // raise_unsupported_audio_utility is [[noreturn]], so the end of this function is never
    // reached without a row.
    raise_unsupported_audio_utility("builtin_audio_utils", name, kAllAudioUtilityNames);
}

// "flashsr reads flashsr/flashsr.safetensors under the assets root /r (safetensors; tensors: ...)"
std::string expected_weights(const UtilityRow& row, const std::filesystem::path& root) {
    return std::string(row.info.name) + " reads " + std::string(row.directory) + "/" + std::string(row.file) +
           " under the assets root " + root.string() + " (" + std::string(kSafetensors) +
           "; tensors: " + std::string(row.tensors) + ")";
}

}  // namespace

std::optional<AudioUtilityInfo> find_audio_utility(std::string_view name) {
    if (const UtilityRow* row = find_row(name)) return row->info;
    return std::nullopt;
}

AudioUtilityInfo require_audio_utility(std::string_view name) { return require_row(name).info; }

std::vector<AudioUtilityInfo> list_audio_utilities() {
    std::vector<AudioUtilityInfo> rows;
    for (const UtilityRow& row : kUtilities) rows.push_back(row.info);
    return rows;
}

std::filesystem::path default_audio_utility_root() { return "assets/framework/audio_utilities"; }

// No_such_file_or_directory is not raised: status then reports file_not_found, which is_directory
// rejects, so a missing directory gives the plain "is missing" message. Any other error, such as
// permission denied, is raised as filesystem_error; a path that exists but is not a directory is
// also reported as missing.
std::filesystem::path audio_utility_dir(const AudioUtilityOptions& options, std::string_view directory) {
    std::filesystem::path dir = options.assets_root / std::filesystem::path(std::string(directory));
    std::error_code ec;
    const auto status = std::filesystem::status(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw std::filesystem::filesystem_error("status", dir, ec);
    }
    if (!std::filesystem::is_directory(status)) {
        throw std::runtime_error("audio utility assets directory is missing: " + dir.string());
    }
    return dir;
}

std::filesystem::path audio_utility_weights_path(std::string_view name, const AudioUtilityOptions& options) {
    // Example: "gtcrn_dns3" gives <root>/gtcrn/gtcrn_dns3.safetensors, while "flashsr", whose
    // loader opens the file itself, gives <root>/flashsr. Only the directory is checked here, not
    // the file.
    const UtilityRow& row = require_row(name);
    const std::filesystem::path dir = audio_utility_dir(options, row.directory);
    return row.loader_opens_file ? dir : dir / std::string(row.file);
}

AudioUtilityWeightsFile audio_utility_weights_file(std::string_view name) {
    const UtilityRow& row = require_row(name);
    // Built from the table alone, relative to the assets root, without touching the filesystem.
    return {std::filesystem::path(std::string(row.directory)) / std::string(row.file), kSafetensors, row.tensors};
}

void require_audio_utility_weights(std::string_view name, const AudioUtilityOptions& options) {
    const UtilityRow& row = require_row(name);
    std::filesystem::path dir;
    try {
        dir = audio_utility_dir(options, row.directory);
    } catch (const std::filesystem::filesystem_error&) {
        throw;
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string(error.what()) + "; " + expected_weights(row, options.assets_root));
    }
    const std::filesystem::path file = dir / std::string(row.file);
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw std::filesystem::filesystem_error("status", file, ec);
    }
    // Only a regular file passes, symbolic links being followed by status; a directory with the
    // file's name counts as missing.
    if (!std::filesystem::is_regular_file(status)) {
        throw std::runtime_error("audio utility weights file is missing: " + file.string() + "; " +
                                 expected_weights(row, options.assets_root));
    }
}

void raise_unsupported_audio_utility(std::string_view task, std::string_view name, std::string_view valid) {
    throw std::runtime_error("unsupported audio utility model for " + std::string(task) + ": " + std::string(name) +
                             " (valid: " + std::string(valid) + ")");
}

}  // namespace engine::enhance
