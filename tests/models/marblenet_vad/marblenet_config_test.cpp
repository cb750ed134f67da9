/*
 * Tests MarbleNet config parsing and the lookup of a package's sidecar files. Each case rewrites
 * one or more keys of the small test model's config JSON by key path, parses the result, and
 * checks either the parsed and derived values or the exact error text. The package test writes
 * files into a temporary directory and checks how the config path is derived from the weights path
 * and how `labels_file` is resolved against the package directory.
 */
#include "models/marblenet_vad/marblenet_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "spec/json_value.h"
#include "support/error_text.h"
#include "support/marblenet_test_package.h"
#include "support/temp_dir.h"
#include "spec/json_edit.h"

namespace engine::models::marblenet_vad {
namespace {

using test::error_of;
using test::JsonEdit;

// Every edit applies to this config, built from the small test model spec. Its values are the ones
// the unedited expectations below rely on, such as 16000 Hz, n_fft 256, five blocks and a total
// stride of 2.
std::string base_config() { return testing::test_config_json(testing::small_model_spec()); }

// Edits use key paths such as "jasper[3].kernel". A `std::nullopt` value removes the key, which is
// how the "missing required json key" case is produced.
MarbleNetConfig parse_with(const std::vector<JsonEdit>& edits) {
    return parse_marblenet_config(spec::parse_json(test::apply_json_edits(base_config(), edits)));
}

TEST(MarbleNetConfig, ReadsValuesAndDerivedSampleCounts) {
    // At 16000 Hz, window_size 0.025 s is 400 samples, which needs n_fft 512 to fit. "64.0" is
    // accepted as an integer because it is whole, while "64.5" is refused below.
    const MarbleNetConfig config = parse_with({{"window_size", "0.025"}, {"n_fft", "512"}, {"n_mels", "64.0"}});
    EXPECT_EQ(config.sample_rate, 16000);
    EXPECT_EQ(config.n_mels, 64);
    // 160 samples is a 0.01 s stride at 16000 Hz.
    EXPECT_EQ(config.hop_length, 160);
    EXPECT_EQ(config.win_length, 400);
    EXPECT_EQ(config.total_stride, 2);
    ASSERT_EQ(config.jasper.size(), 5u);
    EXPECT_EQ(config.jasper[3].dilation, 2);
    EXPECT_TRUE(config.jasper[3].residual);
    EXPECT_FALSE(config.jasper[3].separable);

    // Defaults of a block object and the product of the blocks' strides.
    const MarbleNetConfig strides = parse_with({{"jasper", R"([{"filters": 128, "repeat": 1, "kernel": 11},
        {"filters": 8, "repeat": 3, "kernel": 3, "stride": 2, "extra": 1}, {"filters": 8, "repeat": 1, "kernel": 3},
        {"filters": 8, "repeat": 1, "kernel": 3, "stride": 2}])"}});
    // A block object that omits stride, dilation, residual and separable gets 1, 1, false and
    // false. The unknown "extra" key does not make the parse fail.
    EXPECT_EQ(strides.jasper[0].stride, 1);
    EXPECT_EQ(strides.jasper[0].dilation, 1);
    EXPECT_FALSE(strides.jasper[0].residual || strides.jasper[0].separable);
    // The product of the block strides is 1 × 2 × 1 × 2 = 4.
    EXPECT_EQ(strides.total_stride, 4);
    // A residual block keeps its frame count with an even kernel at an even
    // dilation; a block without a residual path may change it.
    EXPECT_EQ(parse_with({{"jasper[3].kernel", "4"}}).jasper[3].kernel, 4);
    // Once jasper[2] has no residual path it may take stride 2, and the base product of 2 becomes
    // 4.
    EXPECT_EQ(parse_with({{"jasper[2].residual", "false"}, {"jasper[2].stride", "2"}}).total_stride, 4);

    // `error_of` yields "<no error>" when the call does not throw. Only these three string
    // spellings are accepted: "NONE", "per_feature" and JSON null are refused below.
    for (const char* mode : {"\"None\"", "\"none\"", "\"null\""})
        EXPECT_EQ(error_of([&] { parse_with({{"normalize", mode}}); }), "<no error>");
    // A negative pad_to is not range-checked and comes back unchanged.
    EXPECT_EQ(parse_with({{"pad_to", "-3"}}).pad_to, -3);
    // The shortest hop, 1 ms, at rates where it is a whole number of samples
    // and where it is not (rounded as every hop is).
    EXPECT_EQ(parse_with({{"window_stride", "0.001"}}).hop_length, 16);
    EXPECT_EQ(parse_with({{"sample_rate", "22050"}, {"n_fft", "512"}, {"window_stride", "0.001"}}).hop_length, 22);
    EXPECT_EQ(parse_with({{"sample_rate", "44100"}, {"n_fft", "1024"}, {"window_stride", "0.001"}}).hop_length, 44);
    // The largest front end: n_fft, bands and padding at their bounds.
    const MarbleNetConfig largest = parse_with({{"n_fft", "32768"}, {"n_mels", "16385"}, {"pad_to", "4096"}});
    EXPECT_EQ(largest.n_mels, 16385);
    EXPECT_EQ(largest.pad_to, 4096);
}

TEST(MarbleNetConfig, RefusesMalformedAndOutOfRangeValues) {
    // Plain range failures, such as a zero sample rate, zero classes or a hop of 0.16 samples from
    // window_stride 0.00001, share this generic message. Other failures name the key and its
    // bound.
    const std::string metadata = "invalid MarbleNet metadata values";
    // Block-level range failures (missing filters, stride 0, kernel 2^31, dilation 2^31 − 1) share
    // this message.
    const std::string block = "invalid MarbleNet jasper block metadata";
    // Worked cases in the table: 4294967296 is reported whole rather than wrapped to 0. 0.000999 s
    // rounds to 44 samples at 44100 Hz and to 22 at 22050 Hz, the same as 1 ms, yet it is still
    // refused because the check is on the stride in seconds. For a kernel of 4 at dilation 1 with
    // padding 1 each side, each convolution gives T + 2 − 3 = T − 1 frames. A repeat of 10^12 is
    // refused by the convolution limit.
    const struct {
        std::vector<JsonEdit> edits;
        std::string message;
    } cases[] = {
        {{{"n_fft", std::nullopt}}, "missing required json key: n_fft"},
        {{{"n_mels", "64.5"}}, "json number is not an integer"},
        {{{"window_stride", "\"0.01\""}}, "json value is not a number"},
        {{{"normalize", "null"}}, "json value is not a string"},
        {{{"normalize", "\"per_feature\""}}, "unsupported MarbleNet normalize mode: per_feature"},
        {{{"normalize", "\"NONE\""}}, "unsupported MarbleNet normalize mode: NONE"},
        {{{"window", "\"Hann\""}}, "unsupported MarbleNet window: Hann"},
        {{{"jasper", "{}"}}, "json value is not an array"},
        {{{"jasper", "[1]"}}, "json value is not an object"},
        {{{"jasper[0].residual", "1"}}, "json value is not a bool"},
        {{{"window_stride", "0.00001"}}, metadata},
        {{{"sample_rate", "0"}}, metadata},
        {{{"sample_rate", "4294967296"}},
         "MarbleNet VAD sample_rate 4294967296 Hz is outside the supported sample rates (1000 to 1536000 Hz)"},
        {{{"sample_rate", "999"}},
         "MarbleNet VAD sample_rate 999 Hz is outside the supported sample rates (1000 to 1536000 Hz)"},
        {{{"num_classes", "0"}}, metadata},
        {{{"window_size", "0.02"}}, "MarbleNet VAD window_size 0.02 s is 320 samples, more than n_fft 256"},
        {{{"window_stride", "1e300"}}, "MarbleNet VAD window_stride 1e+300 s is beyond 2147483647 samples at 16000 Hz"},
        // Just under 1 ms, also where it rounds to the same samples as 1 ms.
        {{{"sample_rate", "44100"}, {"n_fft", "1024"}, {"window_stride", "0.000999"}},
         "MarbleNet VAD window_stride 0.000999 s is a hop shorter than 1 ms: more than 1000 feature frames per "
         "second"},
        {{{"sample_rate", "22050"}, {"n_fft", "512"}, {"window_stride", "0.000999"}},
         "MarbleNet VAD window_stride 0.000999 s is a hop shorter than 1 ms: more than 1000 feature frames per "
         "second"},
        {{{"n_fft", "65536"}}, "MarbleNet VAD n_fft 65536 is larger than 32768"},
        {{{"n_mels", "130"}}, "MarbleNet VAD n_mels 130 is more than the 129 frequency bins of n_fft 256"},
        {{{"pad_to", "4097"}}, "MarbleNet VAD pad_to 4097 is larger than 4096 frames"},
        {{{"pad_to", "2147483648"}}, "MarbleNet VAD pad_to 2147483648 is larger than 4096 frames"},
        {{{"jasper", "[]"}}, "empty MarbleNet jasper config"},
        {{{"jasper[1].filters", std::nullopt}}, block},
        {{{"jasper[1].stride", "0"}}, block},
        {{{"jasper[1].kernel", "2147483648"}}, block},
        {{{"jasper[1].dilation", "2147483647"}}, block},
        // A residual block whose main path cannot keep its frame count.
        {{{"jasper[2].stride", "2"}},
         "MarbleNet VAD jasper[2] has a residual path, which keeps the block's frame count, but its main path's "
         "convolutions at stride 2 leave fewer frames: a residual block needs stride 1 (key jasper[2].stride)"},
        {{{"jasper[2].kernel", "4"}},
         "MarbleNet VAD jasper[2] has a residual path, which keeps the block's frame count, but each of its 2 "
         "main-path convolutions (kernel 4, dilation 1, padding 1 each side) leaves one frame fewer: a residual "
         "block needs an odd kernel or an even dilation (key jasper[2].kernel)"},
        {{{"jasper[1].repeat", "1000000000000"}}, "MarbleNet jasper config has more than 256 convolutions"},
        {{{"jasper[2].repeat", "130"}}, "MarbleNet jasper config has more than 256 convolutions"},
    };
    // Streaming the expected message names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_with(c.edits); }), c.message) << c.message;
}

TEST(MarbleNetPackage, FindsSidecarAndLabelsBesideTheWeights) {
    // Only the last extension is replaced: "model.small.safetensors" gives
    // "model.small_config.json".
    EXPECT_EQ(marblenet_config_path("dir/vad.safetensors"), std::filesystem::path("dir/vad_config.json"));
    EXPECT_EQ(marblenet_config_path("dir/model.small.safetensors"),
              std::filesystem::path("dir/model.small_config.json"));

    test::TempDir dir;
    // The weights file's contents are never parsed here; only its location matters.
    const auto weights = dir.write("pkg/vad.safetensors", "not read here");
    dir.write("pkg/sub/labels.txt", "");
    const auto write_config = [&](const std::string& text) { dir.write("pkg/vad_config.json", text); };
    const auto resolve_error = [&] { return error_of([&] { resolve_marblenet_package_files(weights); }); };

    // `rfind(prefix, 0) == 0` checks that the error starts with the prefix, since the rest holds a
    // temporary path. Here the config file has not been written yet.
    EXPECT_EQ(resolve_error().rfind("asset resource file does not exist: ", 0), 0u);
    write_config(R"({"labels_file": "sub/labels.txt"})");
    const MarbleNetPackageFiles files = resolve_marblenet_package_files(weights);
    EXPECT_EQ(files.root, weights.parent_path());
    // `labels_file` is resolved relative to the weights' directory, and the result is weakly
    // canonical.
    EXPECT_EQ(files.labels, std::filesystem::weakly_canonical(dir.path() / "pkg/sub/labels.txt"));
    EXPECT_EQ(files.config.filename(), "vad_config.json");

    // A missing key, a non-string value and a non-object document all give one message. A path
    // that climbs out through ".." (even after a subdirectory) or an absolute path is refused with
    // the offending value in the message.
    const struct {
        const char* config;
        std::string message;
    } cases[] = {
        {"{}", "MarbleNet config is missing labels_file"},
        {R"({"labels_file": 3})", "MarbleNet config is missing labels_file"},
        {"[1]", "MarbleNet config is missing labels_file"},
        {R"({"labels_file": "../labels.txt"})",
         "MarbleNet labels_file must be a relative path inside the package: ../labels.txt"},
        {R"({"labels_file": "sub/../../x"})",
         "MarbleNet labels_file must be a relative path inside the package: sub/../../x"},
        {R"({"labels_file": "/etc/hostname"})",
         "MarbleNet labels_file must be a relative path inside the package: /etc/hostname"},
    };
    for (const auto& c : cases) {
        write_config(c.config);
        EXPECT_EQ(resolve_error(), c.message) << c.config;
    }
    // A labels path that stays inside the package but names no file fails on existence instead.
    write_config(R"({"labels_file": "missing.txt"})");
    EXPECT_EQ(resolve_error().rfind("asset resource file does not exist: ", 0), 0u);
}

}  // namespace
}  // namespace engine::models::marblenet_vad
