#include "models/marblenet_vad/marblenet_config.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "spec/asset_registry.h"

namespace engine::models::marblenet_vad {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void invalid_metadata() { throw std::runtime_error("invalid MarbleNet metadata values"); }
[[noreturn]] void invalid_block() { throw std::runtime_error("invalid MarbleNet jasper block metadata"); }

// llround(seconds x sample_rate); a product that is not finite or would not
// fit the sample counts the front end works with is refused.
std::int64_t seconds_to_samples(double seconds, std::int64_t sample_rate) {
    const double samples = seconds * static_cast<double>(sample_rate);
    if (!std::isfinite(samples) || std::fabs(samples) > static_cast<double>(kInt32Max)) invalid_metadata();
    return std::llround(samples);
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

}  // namespace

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
    // Audio is converted to the model's rate, which the converter takes as a
    // 32-bit rate.
    if (config.sample_rate <= 0 || config.sample_rate > kInt32Max) invalid_metadata();
    config.hop_length = seconds_to_samples(window_stride, config.sample_rate);
    config.win_length = seconds_to_samples(window_size, config.sample_rate);
    if (config.n_mels <= 0 || config.n_fft <= 0 || config.hop_length <= 0 || config.win_length <= 0 ||
        config.num_classes <= 0) {
        invalid_metadata();
    }
    // The analysis window sits inside one FFT frame. The padding multiple is
    // a frame count that the front end allocates before any graph runs.
    if (config.win_length > config.n_fft || config.n_fft > kInt32Max || config.n_mels > kInt32Max ||
        config.pad_to > kInt32Max) {
        invalid_metadata();
    }
    if (config.jasper.empty()) throw std::runtime_error("empty MarbleNet jasper config");
    for (const MarbleNetJasperBlockConfig& block : config.jasper) {
        check_block(block);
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
