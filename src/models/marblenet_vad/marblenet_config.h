// A MarbleNet VAD package: the weights file, its sidecar configuration
// ("<stem>_config.json" beside it) and the labels file the configuration
// names, and the configuration record read from the sidecar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "spec/json_value.h"

namespace engine::models::marblenet_vad {

// Convolutions a configuration may describe in all (every repeat of every
// block, residual branches and the decoder), so that the encoder graph stays
// within its node budget.
inline constexpr std::int64_t kMaxMarbleNetConvolutions = 256;

// Feature frames one encoder graph covers before a longer sequence is split
// into windows. It is also the largest padding multiple (pad_to): rounding the
// frame count to a coarser multiple aligns nothing the graph computes and only
// appends frames of silence, so the padding never exceeds one window.
inline constexpr std::int64_t kMarbleNetWindowFrames = 4096;

// The largest FFT size: a 21 ms analysis window at the highest sample rate
// audio is accepted at (1,536,000 Hz), where speech front ends use a few tens
// of milliseconds at most. The STFT keeps 64 frames of n_fft samples per
// thread, so this also bounds its workspace.
inline constexpr std::int64_t kMaxMarbleNetFftSize = 32768;

// Feature frames a second of audio may make: the hop is at least 1 ms.
inline constexpr std::int64_t kMaxMarbleNetFramesPerSecond = 1000;

struct MarbleNetPackageFiles {
    std::filesystem::path root;     // the weights file's directory, as given
    std::filesystem::path weights;  // weakly canonical
    std::filesystem::path config;   // weakly canonical
    std::filesystem::path labels;   // weakly canonical
};

struct MarbleNetJasperBlockConfig {
    std::int64_t filters = 0;
    std::int64_t repeat = 0;
    std::int64_t kernel = 0;
    std::int64_t stride = 1;
    std::int64_t dilation = 1;
    bool residual = false;
    bool separable = false;
};

struct MarbleNetConfig {
    std::int64_t sample_rate = 0;
    std::int64_t n_mels = 0;
    std::int64_t n_fft = 0;
    std::int64_t hop_length = 0;  // samples, from window_stride (seconds)
    std::int64_t win_length = 0;  // samples, from window_size (seconds)
    std::int64_t pad_to = 0;
    std::int64_t num_classes = 0;
    std::int64_t total_stride = 1;  // product of the blocks' strides, each block once
    std::string normalize;
    std::string window;
    std::vector<MarbleNetJasperBlockConfig> jasper;
};

// Zero frames each side of a block's time convolutions: (kernel - 1) x
// dilation / 2, which keeps the frame count at stride 1 when that product is
// even.
std::int64_t marblenet_block_padding(const MarbleNetJasperBlockConfig& block);

// "<parent>/<stem>_config.json" of a weights path; no file-system access.
std::filesystem::path marblenet_config_path(const std::filesystem::path& weights_path);

// Finds and checks the three files of the package of a weights file. The
// labels file must be a relative path that stays inside the package root.
MarbleNetPackageFiles resolve_marblenet_package_files(const std::filesystem::path& weights_path);

MarbleNetConfig parse_marblenet_config(const spec::JsonValue& document);
std::vector<MarbleNetJasperBlockConfig> parse_marblenet_jasper_blocks(const spec::JsonValue& value);

// Convolutions of the encoder and decoder described by the blocks.
std::int64_t marblenet_convolution_count(const std::vector<MarbleNetJasperBlockConfig>& blocks);

}  // namespace engine::models::marblenet_vad
