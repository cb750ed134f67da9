#include "models/marblenet_vad/marblenet_config.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "audio/sample_rate_range.h"
#include "spec/asset_registry.h"

namespace engine::models::marblenet_vad {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void invalid_metadata() { throw std::runtime_error("invalid MarbleNet metadata values"); }
[[noreturn]] void invalid_block() { throw std::runtime_error("invalid MarbleNet jasper block metadata"); }
// A value out of the range the front end works with, named by its key.
[[noreturn]] void refuse_value(const std::string& what) { throw std::runtime_error("MarbleNet VAD " + what); }

std::string seconds_text(double seconds) {
    std::ostringstream out;
    out << seconds;
    return out.str();
}

// llround(seconds x sample_rate); a product that is not finite or would not
// fit the sample counts the front end works with is refused.
std::int64_t seconds_to_samples(const char* key, double seconds, std::int64_t sample_rate) {
    const double samples = seconds * static_cast<double>(sample_rate);
    if (!std::isfinite(samples) || std::fabs(samples) > static_cast<double>(kInt32Max)) {
        refuse_value(std::string(key) + " " + seconds_text(seconds) + " s is beyond " + std::to_string(kInt32Max) +
                     " samples at " + std::to_string(sample_rate) + " Hz");
    }
    return std::llround(samples);
}

// Every size the feature front end allocates from. The features of a frame
// are at most one value per frequency bin, so they never outgrow the audio's
// own spectrum; the padding adds less than one graph window of frames.
void check_front_end_sizes(const MarbleNetConfig& config, double window_size) {
    if (config.n_fft > kMaxMarbleNetFftSize) {
        refuse_value("n_fft " + std::to_string(config.n_fft) + " is larger than " +
                     std::to_string(kMaxMarbleNetFftSize));
    }
    if (config.win_length > config.n_fft) {
        refuse_value("window_size " + seconds_text(window_size) + " s is " + std::to_string(config.win_length) +
                     " samples, more than n_fft " + std::to_string(config.n_fft));
    }
    const std::int64_t bins = config.n_fft / 2 + 1;
    if (config.n_mels > bins) {
        refuse_value("n_mels " + std::to_string(config.n_mels) + " is more than the " + std::to_string(bins) +
                     " frequency bins of n_fft " + std::to_string(config.n_fft));
    }
    if (config.pad_to > kMarbleNetWindowFrames) {
        refuse_value("pad_to " + std::to_string(config.pad_to) + " is larger than " +
                     std::to_string(kMarbleNetWindowFrames) + " frames");
    }
}

// The hop sets how many feature frames each second of audio makes, and so
// the front end's memory and time. Speech front ends hop by about 10 ms; a
// hop under 1 ms only makes the same audio cost many times more. The stride
// is compared as given, in seconds: 1 ms itself passes at every rate, also
// where it is not a whole number of samples (44.1 at 44100 Hz).
void check_frame_rate(double window_stride) {
    constexpr double kShortestStride = 1.0 / static_cast<double>(kMaxMarbleNetFramesPerSecond);
    if (window_stride < kShortestStride) {
        refuse_value("window_stride " + seconds_text(window_stride) + " s is a hop shorter than 1 ms: more than " +
                     std::to_string(kMaxMarbleNetFramesPerSecond) + " feature frames per second");
    }
}

// Whether a labels path names a file below the package root: relative, and
// not climbing out of the root through "..".
bool stays_inside_root(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
        return false;
    }
    const fs::path normal = relative.lexically_normal();
    return normal.empty() || *normal.begin() != "..";
}

void check_block(const MarbleNetJasperBlockConfig& block) {
    if (block.filters <= 0 || block.repeat <= 0 || block.kernel <= 0 || block.stride <= 0 || block.dilation <= 0) {
        invalid_block();
    }
    // The graph takes kernel, stride, dilation and the derived padding as
    // 32-bit values.
    if (block.kernel > kInt32Max || block.stride > kInt32Max || block.dilation > kInt32Max ||
        (block.kernel - 1) > kInt32Max / block.dilation) {
        invalid_block();
    }
}

// A residual branch is a 1x1 convolution at stride 1: it keeps the block's
// frame count, and the graph adds it to the main path frame by frame. Each
// main-path convolution turns L frames into (L + 2 x padding - span - 1) /
// stride + 1, so the two lengths agree only at stride 1 with a span
// (dilation x (kernel - 1)) that the padding covers on both sides, an even
// one; any other block would fail every run when the sum is formed.
void check_residual_lengths(std::size_t index, const MarbleNetJasperBlockConfig& block) {
    if (!block.residual) return;
    const std::string name = "jasper[" + std::to_string(index) + "]";
    const auto refuse_block = [&](const std::string& why, const char* key) {
        refuse_value(name + " has a residual path, which keeps the block's frame count, but " + why + " (key " + name +
                     "." + key + ")");
    };
    if (block.stride != 1) {
        refuse_block("its main path's convolutions at stride " + std::to_string(block.stride) +
                         " leave fewer frames: a residual block needs stride 1",
                     "stride");
    }
    const std::int64_t padding = marblenet_block_padding(block);
    if (2 * padding != (block.kernel - 1) * block.dilation) {
        refuse_block("each of its " + std::to_string(block.repeat) + " main-path convolution" +
                         (block.repeat == 1 ? "" : "s") + " (kernel " + std::to_string(block.kernel) + ", dilation " +
                         std::to_string(block.dilation) + ", padding " + std::to_string(padding) +
                         " each side) leaves one frame fewer: a residual block needs an odd kernel or an even "
                         "dilation",
                     "kernel");
    }
}

}  // namespace

std::int64_t marblenet_block_padding(const MarbleNetJasperBlockConfig& block) {
    return (block.kernel - 1) * block.dilation / 2;
}

fs::path marblenet_config_path(const fs::path& weights_path) {
    return weights_path.parent_path() / (weights_path.stem().string() + "_config.json");
}

MarbleNetPackageFiles resolve_marblenet_package_files(const fs::path& weights_path) {
    const fs::path root = weights_path.parent_path();
    spec::AssetRegistry assets(root);
    assets.add_file("weights", weights_path);
    assets.add_file("config", marblenet_config_path(weights_path));
    const spec::JsonValue document = assets.read_json("config");
    const spec::JsonValue* labels = document.find("labels_file");
    if (labels == nullptr || !labels->is_string()) throw std::runtime_error("MarbleNet config is missing labels_file");
    const fs::path labels_path = fs::u8path(labels->string);
    if (!stays_inside_root(labels_path)) {
        throw std::runtime_error("MarbleNet labels_file must be a relative path inside the package: " + labels->string);
    }
    assets.add_model_file("labels", labels_path);
    return {assets.model_root(), assets.file_path("weights"), assets.file_path("config"), assets.file_path("labels")};
}

std::vector<MarbleNetJasperBlockConfig> parse_marblenet_jasper_blocks(const spec::JsonValue& value) {
    std::vector<MarbleNetJasperBlockConfig> blocks;
    for (const spec::JsonValue& element : value.as_array()) {
        element.as_object();
        MarbleNetJasperBlockConfig block;
        const auto read_int = [&](const char* key, std::int64_t& field) {
            if (const spec::JsonValue* v = element.find(key)) field = v->as_int64();
        };
        const auto read_bool = [&](const char* key, bool& field) {
            if (const spec::JsonValue* v = element.find(key)) field = v->as_bool();
        };
        read_int("filters", block.filters);
        read_int("repeat", block.repeat);
        read_int("kernel", block.kernel);
        read_int("stride", block.stride);
        read_int("dilation", block.dilation);
        read_bool("residual", block.residual);
        read_bool("separable", block.separable);
        blocks.push_back(block);
    }
    return blocks;
}

std::int64_t marblenet_convolution_count(const std::vector<MarbleNetJasperBlockConfig>& blocks) {
    std::int64_t count = 1;  // the decoder
    for (const MarbleNetJasperBlockConfig& block : blocks) {
        const std::int64_t per_repeat = block.separable ? 2 : 1;
        if (block.repeat < 0 || block.repeat > kMaxMarbleNetConvolutions) return kMaxMarbleNetConvolutions + 1;
        count += block.repeat * per_repeat + (block.residual ? 1 : 0);
        if (count > kMaxMarbleNetConvolutions) return count;
    }
    return count;
}

MarbleNetConfig parse_marblenet_config(const spec::JsonValue& document) {
    MarbleNetConfig config;
    config.sample_rate = document.at("sample_rate").as_int64();
    config.n_mels = document.at("n_mels").as_int64();
    config.n_fft = document.at("n_fft").as_int64();
    const double window_stride = document.at("window_stride").as_double();
    const double window_size = document.at("window_size").as_double();
    config.pad_to = document.at("pad_to").as_int64();
    config.num_classes = document.at("num_classes").as_int64();
    config.normalize = document.at("normalize").as_string();
    config.window = document.at("window").as_string();
    config.jasper = parse_marblenet_jasper_blocks(document.at("jasper"));

    if (config.normalize != "None" && config.normalize != "none" && config.normalize != "null") {
        throw std::runtime_error("unsupported MarbleNet normalize mode: " + config.normalize);
    }
    if (config.window != "hann") throw std::runtime_error("unsupported MarbleNet window: " + config.window);
    if (config.sample_rate <= 0) invalid_metadata();
    // Audio is converted to the model's rate before its features are made.
    if (!audio::sample_rate_in_range(config.sample_rate)) {
        refuse_value("sample_rate " + audio::sample_rate_range_message(config.sample_rate));
    }
    config.hop_length = seconds_to_samples("window_stride", window_stride, config.sample_rate);
    config.win_length = seconds_to_samples("window_size", window_size, config.sample_rate);
    if (config.n_mels <= 0 || config.n_fft <= 0 || config.hop_length <= 0 || config.win_length <= 0 ||
        config.num_classes <= 0) {
        invalid_metadata();
    }
    check_front_end_sizes(config, window_size);
    check_frame_rate(window_stride);
    if (config.jasper.empty()) throw std::runtime_error("empty MarbleNet jasper config");
    for (std::size_t j = 0; j < config.jasper.size(); ++j) {
        const MarbleNetJasperBlockConfig& block = config.jasper[j];
        check_block(block);
        check_residual_lengths(j, block);
        if (config.total_stride > std::numeric_limits<std::int64_t>::max() / block.stride) invalid_block();
        config.total_stride *= block.stride;
    }
    if (config.total_stride > kInt32Max / config.hop_length) invalid_block();
    if (marblenet_convolution_count(config.jasper) > kMaxMarbleNetConvolutions) {
        throw std::runtime_error("MarbleNet jasper config has more than " + std::to_string(kMaxMarbleNetConvolutions) +
                                 " convolutions");
    }
    return config;
}

}  // namespace engine::models::marblenet_vad
