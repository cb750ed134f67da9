#include "assets/gguf_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "assets/gguf_source.h"
#include "assets/safetensors_format.h"
#include "assets/tensor_codec.h"
#include "assets_test_util.h"
#include "memory_tensor_source.h"
#include "support/temp_dir.h"

namespace engine::assets {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::f32_tensor;

std::vector<float> ramp(std::size_t n, float scale) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * (static_cast<float>(i % 17) - 8.0f);
    return v;
}

// 70 bytes: longer than a GGUF tensor name may be.
const std::string kLongName = std::string(63, 'n') + ".weight";

struct Package {
    test::TempDir dir;
    fs::path weights;
    Package() {
        weights = dir.path() / "model.safetensors";
        write_safetensors_file(
            weights,
            {f32_tensor("a.weight", {4, 64}, ramp(256, 0.01f)), f32_tensor("b.weight", {2, 30}, ramp(60, 0.1f)),
             f32_tensor("embed_tokens.weight", {3, 32}, ramp(96, 0.2f)), f32_tensor("a.bias", {4}, {1, 2, 3, 4}),
             f32_tensor(kLongName, {2, 2}, {5, 6, 7, 8}), f32_tensor("empty", {0, 8}, {}),
             f32_tensor("c.weight_v", {2, 2}, {3, 4, 0, 2}), f32_tensor("c.weight_g", {2, 1}, {10, 1})});
    }
};

TEST(GgufWriter, ConvertsAndReadsBackWithTypesPerTable) {
    Package p;
    p.dir.write("config.json", "{}");
    p.dir.write("sub/vocab.txt", "abc");
    p.dir.write(".git/HEAD", "ref");
    p.dir.write(".hidden", "x");
    const test::TempDir elsewhere;
    fs::create_symlink(elsewhere.write("secret.txt", "secret"), p.dir.path() / "link.txt");
    fs::create_directory_symlink(elsewhere.path(), p.dir.path() / "linked_dir");
    const fs::path output = p.dir.path() / "out" / "model.gguf";

    GgufConversionOptions options;
    options.weight_norm_patterns = {"c.*"};
    std::vector<std::string> reported;
    options.on_embedded_file = [&](const std::string& name, std::uint64_t size) {
        reported.push_back(name + ":" + std::to_string(size));
    };
    write_gguf({{p.weights, ""}}, output, TensorStorageType::q8_0, false, true, {}, {}, EmbeddedModelSpec{"f", "{}"},
               options);

    EXPECT_EQ(reported, (std::vector<std::string>{"config.json:2", "sub/vocab.txt:3"}));
    EXPECT_EQ(list_embedded_file_names(output), (std::vector<std::string>{"config.json", "sub/vocab.txt"}));
    EXPECT_FALSE(fs::exists(output.string() + ".tmp"));

    GgufTensorSource read(output);
    EXPECT_EQ(read.info("a.weight").dtype, "q8_0");
    EXPECT_EQ(read.info("b.weight").dtype, "f32");  // 30 is not a multiple of 32
    EXPECT_EQ(read.info("embed_tokens.weight").dtype, "f16");
    EXPECT_EQ(read.info("a.bias").dtype, "f32");
    EXPECT_FALSE(read.has("empty"));
    EXPECT_EQ(read.read_f32(kLongName), (std::vector<float>{5, 6, 7, 8}));
    EXPECT_EQ(read.read_f32("a.bias"), (std::vector<float>{1, 2, 3, 4}));
    const std::vector<float> a = read.read_f32("a.weight");
    const std::vector<float> expected = ramp(256, 0.01f);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], expected[i], 0.001f);
    const std::vector<float> folded = read.read_f32("c.weight");
    const std::vector<float> reference = {6, 8, 0, 1};  // 10 * (3,4)/5 and 1 * (0,2)/2
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(folded[i], reference[i], 1e-6f);
    EXPECT_FALSE(read.has("c.weight_v"));
}

TEST(GgufWriter, FailuresLeaveTheOldOutput) {
    Package p;
    const fs::path output = p.dir.write("model.gguf", "old");
    EXPECT_EQ(error_of([&] { convert_to_gguf(p.weights, output, TensorStorageType::native, false, false); }),
              "GGUF output already exists: " + output.string());
    EXPECT_EQ(error_of([&] { convert_to_gguf(p.weights, output, TensorStorageType::native, true, true); }),
              "no GGUF sidecars were found; provide --root/--sidecar for a standalone GGUF or pass --no-sidecars to "
              "explicitly create a tensor-only container");
    GgufConversionOptions bad;
    bad.storage_overrides = {{"a.bias", TensorStorageType::q4_0}};
    EXPECT_EQ(
        error_of([&] {
            write_gguf({{p.weights, ""}}, output, TensorStorageType::native, true, false, {}, {}, std::nullopt, bad);
        }),
        "GGUF tensor type override cannot quantize tensor: a.bias");
    EXPECT_EQ(error_of([&] {
                  write_gguf({{p.weights, ""}}, output, TensorStorageType::native, true, true, {},
                             {{p.weights, "../x"}}, std::nullopt, {});
              }),
              "invalid embedded sidecar destination: ../x");
    std::ifstream in(output);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    EXPECT_FALSE(fs::exists(output.string() + ".tmp"));

    convert_to_gguf(p.weights, output, TensorStorageType::f16, true, false);
    GgufTensorSource read(output);
    EXPECT_EQ(read.info("a.bias").dtype, "f16");
    EXPECT_TRUE(read.has("c.weight_v"));
}

TEST(GgufWriter, PacksSafetensorsAndGgufInputsUnderPrefixes) {
    Package p;
    const fs::path first = p.dir.path() / "first.gguf";
    convert_to_gguf(p.weights, first, TensorStorageType::native, false, false);
    const fs::path packed = p.dir.path() / "packed.gguf";
    write_gguf({{p.weights, "enc"}, {first, "dec"}}, packed, TensorStorageType::native, false, false, {}, {},
               std::nullopt, {});
    GgufTensorSource read(packed);
    EXPECT_EQ(read.read_f32("enc/a.bias"), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(read.read_f32("dec/" + kLongName), (std::vector<float>{5, 6, 7, 8}));
    EXPECT_EQ(read.read_f32("dec/a.weight"), ramp(256, 0.01f));
}

}  // namespace
}  // namespace engine::assets
