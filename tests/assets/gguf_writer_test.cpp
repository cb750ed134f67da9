/*
 * Tests for `write_gguf` and `convert_to_gguf`, which turn safetensors files, safetensors indexes
 * and GGUF files into one GGUF file. Most tests build a `Package` folder of tensors, run a
 * conversion, then check the result twice: `ggml_loads` asks ggml's own reader to load it, and
 * `GgufTensorSource` reads back the types, names and values. The refusal tests first take a
 * snapshot of the folder and then check that no failed conversion changed it. The commit tests use
 * the output folder handle and an `OutputStepActor` hook to swap files in the middle of a write.
 */
#include "assets/gguf_writer.h"

#include <gguf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "assets/gguf_file.h"
#include "assets/gguf_source.h"
#include "assets/safetensors_format.h"
#include "assets/tensor_codec.h"
#include "assets_test_util.h"
#include "gguf_test_file.h"
#include "memory_tensor_source.h"
#include "runtime/family_package_files.h"
#include "support/output_step_actor.h"
#include "support/temp_dir.h"

namespace engine::assets {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::f32_tensor;
using testing::names_of;

std::vector<float> ramp(std::size_t n, float scale) {
    std::vector<float> v(n);
    // Cycles through 17 values from -8·scale to 8·scale. With scale 0.01, index 0 gives -0.08,
    // index 8 gives 0, and no value is larger in magnitude than 0.08.
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * (static_cast<float>(i % 17) - 8.0f);
    return v;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    // Lists only the direct entries, with no recursion. Sorting makes the comparisons independent
    // of directory order.
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether ggml's own reader loads the file with its tensor data, which it
// reads as one block of every tensor's padded size.
::testing::AssertionResult ggml_loads(const fs::path& path) {
    ggml_context* tensors = nullptr;
    // no_alloc is false, so the reader also loads every tensor's data into `tensors`. A file whose
    // data section is shorter than the sum of the padded tensor sizes is refused here.
    gguf_context* gguf = gguf_init_from_file(path.c_str(), {false, &tensors});
    if (gguf == nullptr) return ::testing::AssertionFailure() << "gguf_init_from_file refused " << path;
    gguf_free(gguf);
    ggml_free(tensors);
    return ::testing::AssertionSuccess();
}

// A side file the embedded specification requires, by its name in the package.
RequiredSidecars spec_file(const std::string& name) { return {"the model specification", {{{{name, name}}}}}; }

// 70 bytes: longer than a GGUF tensor name may be.
const std::string kLongName = std::string(63, 'n') + ".weight";

// One safetensors file whose tensors each hit a case of the type table. a.weight has rows of 64
// that can be quantized. b.weight has rows of 30, which is not a multiple of 32. There is also an
// embedding, a bias, a name longer than GGUF allows, a zero-element tensor, and a
// c.weight_v/c.weight_g pair for weight-norm folding.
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
    // Of these files, only config.json and sub/vocab.txt are embedded. The .git folder, the hidden
    // file and the links below are all left out, as the reported list shows.
    p.dir.write("config.json", "{}");
    p.dir.write("sub/vocab.txt", "abc");
    p.dir.write(".git/HEAD", "ref");
    p.dir.write(".hidden", "x");
    const test::TempDir elsewhere;
    // One link to a file outside the package, one to a folder, and one pointing to itself. All
    // three are skipped.
    fs::create_symlink(elsewhere.write("secret.txt", "secret"), p.dir.path() / "link.txt");
    fs::create_directory_symlink(elsewhere.path(), p.dir.path() / "linked_dir");
    fs::create_symlink("loop.txt", p.dir.path() / "loop.txt");  // skipped like any link, not followed
    const fs::path output = p.dir.path() / "out" / "model.gguf";
    fs::create_directory(output.parent_path());  // the writer makes no folder

    GgufConversionOptions options;
    // The pattern folds c.weight_v and c.weight_g into one c.weight.
    options.weight_norm_patterns = {"c.*"};
    options.required_sidecars = {spec_file("config.json"), spec_file("sub/vocab.txt")};
    std::vector<std::string> reported;
    options.on_embedded_file = [&](const std::string& name, std::uint64_t size) {
        reported.push_back(name + ":" + std::to_string(size));
    };
    // Arguments in order: the input with no prefix, q8_0 as the weight type, no overwrite,
    // embedding of side files on, no root and no explicit side-file list (so files are found
    // beside the weights), the embedded specification, and the options.
    const GgufWriteSummary summary = write_gguf({{p.weights, ""}}, output, TensorStorageType::q8_0, false, true, {}, {},
                                                EmbeddedModelSpec{"f", "{}"}, options);
    // f16 is embed_tokens. The four f32 tensors are b.weight, a.bias, the long name and the folded
    // c.weight. q8_0 is a.weight. The zero-element tensor is not written, so 6 tensors are counted
    // in all.
    EXPECT_EQ(summary.tensors_by_type,
              (std::vector<std::pair<std::string, std::size_t>>{{"f16", 1}, {"f32", 4}, {"q8_0", 1}}));
    // Only a.weight took the requested weight type.
    EXPECT_EQ(summary.weight_type_tensors, 1u);

    // Sizes are in bytes: "{}" is 2 and "abc" is 3.
    EXPECT_EQ(reported, (std::vector<std::string>{"config.json:2", "sub/vocab.txt:3"}));
    EXPECT_EQ(list_embedded_file_names(output), (std::vector<std::string>{"config.json", "sub/vocab.txt"}));
    // Only the output is in its folder, so no temporary file is left behind.
    EXPECT_EQ(names_in(output.parent_path()), std::vector<std::string>{"model.gguf"});
    EXPECT_TRUE(ggml_loads(output));

    GgufTensorSource read(output);
    EXPECT_EQ(read.info("a.weight").dtype, "q8_0");
    // q8_0 works in blocks of 32, so a row of 30 falls back to f32.
    EXPECT_EQ(read.info("b.weight").dtype, "f32");  // 30 is not a multiple of 32
    EXPECT_EQ(read.info("embed_tokens.weight").dtype, "f16");
    EXPECT_EQ(read.info("a.bias").dtype, "f32");
    EXPECT_FALSE(read.has("empty"));
    // The long name is read back under its full logical name, even though the GGUF stores it under
    // a shorter alias.
    EXPECT_EQ(read.read_f32(kLongName), (std::vector<float>{5, 6, 7, 8}));
    EXPECT_EQ(read.read_f32("a.bias"), (std::vector<float>{1, 2, 3, 4}));
    const std::vector<float> a = read.read_f32("a.weight");
    const std::vector<float> expected = ramp(256, 0.01f);
    // The tolerance covers q8_0 rounding. The largest magnitude is 0.08, so one step is 0.08/127,
    // about 0.00063, and each error is at most half of that.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], expected[i], 0.001f);
    const std::vector<float> folded = read.read_f32("c.weight");
    // Row (3,4) has norm 5 and g = 10, giving (6,8). Row (0,2) has norm 2 and g = 1, giving (0,1).
    const std::vector<float> reference = {6, 8, 0, 1};  // 10 * (3,4)/5 and 1 * (0,2)/2
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(folded[i], reference[i], 1e-6f);
    EXPECT_FALSE(read.has("c.weight_v"));
}

TEST(GgufWriter, FailuresLeaveTheOldOutput) {
    Package p;
    const fs::path output = p.dir.write("model.gguf", "old");
    // Overwrite is off, so an existing output is refused before anything else happens.
    EXPECT_EQ(error_of([&] { convert_to_gguf(p.weights, output, TensorStorageType::native, false, false); }),
              "GGUF output already exists: " + output.string());
    // Overwrite and side files are both on, but the package folder holds no side file, so the
    // conversion is refused.
    EXPECT_EQ(error_of([&] { convert_to_gguf(p.weights, output, TensorStorageType::native, true, true); }),
              "no GGUF sidecars were found; provide --root/--sidecar for a standalone GGUF or pass --no-sidecars to "
              "explicitly create a tensor-only container");
    GgufConversionOptions bad;
    // The bias has only 4 elements, so the q4_0 override is refused.
    bad.storage_overrides = {{"a.bias", TensorStorageType::q4_0}};
    EXPECT_EQ(
        error_of([&] {
            write_gguf({{p.weights, ""}}, output, TensorStorageType::native, true, false, {}, {}, std::nullopt, bad);
        }),
        "GGUF tensor type override cannot quantize tensor: a.bias");
    EXPECT_EQ(error_of([&] {
                  // A destination that climbs out of the package with ".." is refused.
                  write_gguf({{p.weights, ""}}, output, TensorStorageType::native, true, true, {},
                             {{p.weights, "../x"}}, std::nullopt, {});
              }),
              "invalid embedded sidecar destination: ../x");
    // After every failure above, the old bytes are still in place and no temporary file remains
    // beside them.
    std::ifstream in(output);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    EXPECT_EQ(names_in(p.dir.path()), (std::vector<std::string>{"model.gguf", "model.safetensors"}));

    // Without weight-norm patterns, c.weight_v is kept as it is, and f16 applies to the bias as
    // well.
    convert_to_gguf(p.weights, output, TensorStorageType::f16, true, false);
    EXPECT_TRUE(ggml_loads(output));
    GgufTensorSource read(output);
    EXPECT_EQ(read.info("a.bias").dtype, "f16");
    EXPECT_TRUE(read.has("c.weight_v"));
}

// Each refusal a caller can reach, before anything is written: the folder
// keeps exactly what it held and every node keeps its kind.
TEST(GgufWriter, RefusalsWriteNothing) {
    Package p;
    const fs::path dir = p.dir.path();
    const fs::path out = dir / "out.gguf";
    // The FIFO serves both as an output that is not a regular file and as a side file that is not
    // a regular file.
    ASSERT_EQ(::mkfifo((dir / "fifo.gguf").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.gguf");
    fs::create_symlink(dir / "nowhere", dir / "dangling.gguf");
    const fs::path not_tensors = p.dir.write("junk.safetensors", "not a tensor file");
    // A header with no tensors at all.
    testing::write_safetensors_raw(dir / "none.safetensors", "{}", 0);
    write_safetensors_file(dir / "zero.safetensors", {f32_tensor("z", {0, 8}, {})});
    // Rank 5 is one more than GGUF allows.
    write_safetensors_file(dir / "rank5.safetensors", {f32_tensor("r", {1, 1, 1, 1, 2}, {1, 2})});
    // The long name at position 1 would take the alias "_korvel.1", which a tensor already has.
    write_safetensors_file(dir / "alias.safetensors",
                           {f32_tensor("_korvel.1", {1}, {1}), f32_tensor(kLongName, {1}, {2})});
    // ggml would read both names as "a".
    const fs::path nul_names = dir / "nul.safetensors";
    testing::write_safetensors_raw(nul_names,
                                   R"({"a\u0000x":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},)"
                                   R"("a\u0000y":{"dtype":"F32","shape":[4],"data_offsets":[16,32]}})",
                                   32);
    // A reason that does not name the file: the refusal names it.
    const fs::path same_names = dir / "same.gguf";
    // The two tensors get the same logical name "x" through the system's own metadata key.
    testing::GgufBuilder()
        .f32("a", {2}, {1, 2})
        .f32("b", {2}, {3, 4})
        .strings("korvel.tensor_names", {"x", "x"})
        .write(same_names);
    std::vector<float> beyond_half = ramp(64, 1.0f);
    // 70000 is above the largest finite f16 value, 65504.
    beyond_half[3] = 70000.0f;
    write_safetensors_file(dir / "big.safetensors", {f32_tensor("big.weight", {2, 32}, beyond_half)});
    const fs::path root_file = p.dir.write("root.txt", "x");
    // `index` routes a.bias to the shard, `outer` routes it through `index`, and `self_index`
    // routes it to itself.
    const fs::path index =
        p.dir.write("model.safetensors.index.json", R"({"weight_map": {"a.bias": "model.safetensors"}})");
    const fs::path outer =
        p.dir.write("outer.safetensors.index.json", R"({"weight_map": {"a.bias": "model.safetensors.index.json"}})");
    const fs::path self_index =
        p.dir.write("self.safetensors.index.json", R"({"weight_map": {"a.bias": "self.safetensors.index.json"}})");
    const fs::path link_target = p.dir.write("target.gguf", "keep");
    // A relative link, so the refusal has to come from the link itself and not from its target.
    fs::create_symlink("target.gguf", dir / "link.gguf");
    GgufConversionOptions needs_config;
    needs_config.required_sidecars = {spec_file("root.txt"), spec_file("sub/config.json")};
    // What the Qwen3 ASR loader reads, and side files named as some of it.
    GgufConversionOptions qwen3;
    // Each requirement of the family's loader is labelled, so that refusals name "the qwen3_asr
    // loader".
    for (const spec::PackageFileRequirement& files : runtime::family_package_files("qwen3_asr"))
        qwen3.required_sidecars.push_back({"the qwen3_asr loader", files});
    const auto qwen3_files = [&](const std::vector<std::string>& names) {
        std::vector<GgufSidecarInput> sidecars;
        // Every side file takes its bytes from root.txt. Only the destination names matter to the
        // requirement checks.
        for (const std::string& name : names) sidecars.push_back({root_file, name});
        return sidecars;
    };
    const std::vector<std::string> qwen3_configs = {"config.json", "generation_config.json"};
    const test::TempDir elsewhere;
    const fs::path outside = elsewhere.write("side.txt", "side");
    const test::TempDir loops;
    const fs::path loop = loops.path() / "loop.safetensors";
    // A link named after itself, so resolving it fails with too many levels of links.
    fs::create_symlink(loop.filename(), loop);

    const auto convert = [&](const fs::path& input, const fs::path& output, bool overwrite = false,
                             const std::vector<GgufSidecarInput>& sidecars = {},
                             const GgufConversionOptions& options = {}, const fs::path& root = {}) {
        // Side files are embedded exactly when an explicit list is given, and the type is always
        // native.
        write_gguf({{input, ""}}, output, TensorStorageType::native, overwrite, !sidecars.empty(), root, sidecars,
                   std::nullopt, options);
    };
    // A single 256-byte name, one byte over the usual per-name limit of 255.
    const fs::path long_name = dir / std::string(256, 'n');
    fs::path long_path = dir;
    while (long_path.native().size() < PATH_MAX) long_path /= std::string(200, 'p');
    GgufConversionOptions nf4_to_f16;
    // The package holds no NF4 tensor, but this option is refused anyway.
    nf4_to_f16.nf4_storage_type = TensorStorageType::f16;
    const struct {
        const char* name;
        std::function<void()> run;
        std::string message;
    } cases[] = {
        {"no sources", [&] { write_gguf({}, out, TensorStorageType::native, false, false, {}, {}, std::nullopt, {}); },
         "GGUF conversion requires at least one tensor source"},
        {"empty output", [&] { convert(p.weights, "", true); }, "GGUF output is an empty path"},
        {"FIFO output", [&] { convert(p.weights, dir / "fifo.gguf", true); },
         "GGUF output is not a regular file: " + (dir / "fifo.gguf").string()},
        {"folder output", [&] { convert(p.weights, dir / "folder.gguf", true); },
         "GGUF output is not a regular file: " + (dir / "folder.gguf").string()},
        {"link to nothing", [&] { convert(p.weights, dir / "dangling.gguf"); },
         "GGUF output is a symbolic link: " + (dir / "dangling.gguf").string()},
        {"link to a file", [&] { convert(p.weights, dir / "link.gguf", true); },
         "GGUF output is a symbolic link: " + (dir / "link.gguf").string()},
        {"output is the input", [&] { convert(p.weights, dir / "." / "model.safetensors", true); },
         "GGUF output is an input file: " + (dir / "." / "model.safetensors").string()},
        {"output is the index", [&] { convert(index, index, true); },
         "GGUF output is an input file: " + index.string()},
        {"output is a shard the index names", [&] { convert(index, p.weights, true); },
         "GGUF output is an input file: " + p.weights.string()},
        {"output is a shard behind a nested index", [&] { convert(outer, p.weights, true); },
         "GGUF output is an input file: " + p.weights.string()},
        {"output is the nested index", [&] { convert(outer, index, true); },
         "GGUF output is an input file: " + index.string()},
        {"index naming itself", [&] { convert(self_index, out); },
         "failed to open tensor source: indexed tensor source names itself, directly or through nested indexes: " +
             fs::weakly_canonical(self_index).string()},
        {"tensor names differing after a NUL byte", [&] { convert(nul_names, out); },
         "failed to open tensor source: invalid safetensors header: " + nul_names.string() +
             " (tensor name holds a NUL byte: a\\x00x)"},
        {"GGUF with one name twice", [&] { convert(same_names, out); },
         "failed to open tensor source " + same_names.string() + ": GGUF contains duplicate logical tensor name: x"},
        {"a value f16 cannot hold",
         [&] {
             write_gguf({{dir / "big.safetensors", ""}}, out, TensorStorageType::f16, false, false, {}, {},
                        std::nullopt, {});
         },
         "tensor holds a value too large for f16 (70000): big.weight"},
        {"side file the specification requires is not embedded",
         [&] {
             convert(p.weights, out, false, {{root_file, "extra.txt"}}, needs_config);
         },
         "GGUF sidecars lack a file the model specification requires: sub/config.json"},
        {"no processor file for the family's loader",
         [&] { convert(p.weights, out, false, qwen3_files(qwen3_configs), qwen3); },
         "GGUF sidecars lack a file the qwen3_asr loader requires: preprocessor_config.json or "
         "processor_config.json"},
        {"no tokenizer configuration for the family's loader",
         [&] {
             convert(p.weights, out, false,
                     qwen3_files({"config.json", "generation_config.json", "processor_config.json", "tokenizer.json"}),
                     qwen3);
         },
         "GGUF sidecars lack a file the qwen3_asr loader requires: tokenizer_config.json"},
        {"vocabulary without merges for the family's loader",
         [&] {
             convert(p.weights, out, false,
                     qwen3_files({"config.json", "generation_config.json", "preprocessor_config.json",
                                  "tokenizer_config.json", "vocab.json"}),
                     qwen3);
         },
         "GGUF sidecars lack a file the qwen3_asr loader requires: vocab.json plus merges.txt, or tokenizer.json"},
        {"output is a side file found under the root",
         [&] {
             // With no explicit list, root.txt in the package folder is found as a side file, so
             // writing over it is refused.
             write_gguf({{p.weights, ""}}, root_file, TensorStorageType::native, true, true, {}, {}, std::nullopt, {});
         },
         "GGUF output is an input file: " + root_file.string()},
        {"output is a side file named outside the root",
         [&] {
             // A side file named explicitly from another folder is also counted as an input.
             convert(p.weights, outside, true, {{outside, "s.txt"}});
         },
         "GGUF output is an input file: " + outside.string()},
        {"output name longer than the file system allows", [&] { convert(p.weights, long_name); },
         "GGUF output name is longer than the file system allows (256 bytes, at most 255): " + long_name.string()},
        {"output path longer than the system allows", [&] { convert(p.weights, long_path); },
         "GGUF output path is longer than the system allows (" + std::to_string(long_path.native().size()) +
             " bytes, at most " + std::to_string(PATH_MAX - 1) + "): " + long_path.string()},
        {"output through a folder that does not exist", [&] { convert(p.weights, dir / "nd" / ".." / "x.gguf"); },
         "output folder does not exist: " + (dir / "nd" / "..").string()},
        {"missing input", [&] { convert(dir / "missing.safetensors", out); },
         "input tensor source does not exist: " + (dir / "missing.safetensors").string()},
        {"input that is a loop of links", [&] { convert(loop, out); },
         "input tensor source cannot be read: " + loop.string() + ": Too many levels of symbolic links"},
        {"root is a file", [&] { convert(p.weights, out, false, {}, {}, dir / "." / "root.txt"); },
         "GGUF sidecar root is not a directory: " + (dir / "." / "root.txt").string()},
        // Read lexically this would be the package's folder, but "nd" does not exist.
        {"root through a missing folder",
         [&] {
             convert(p.weights, out, false, {{root_file, "x.txt"}}, {}, dir / "nd" / "..");
         },
         "GGUF sidecar root is not a directory: " + (dir / "nd" / "..").string()},
        {"no tensors", [&] { convert(dir / "none.safetensors", out); },
         "cannot convert an empty tensor source to GGUF"},
        {"only empty tensors", [&] { convert(dir / "zero.safetensors", out); },
         "cannot convert a tensor source with only zero-element tensors to GGUF"},
        {"rank 5", [&] { convert(dir / "rank5.safetensors", out); }, "GGUF supports tensor ranks from 0 to 4: r"},
        {"alias taken", [&] { convert(dir / "alias.safetensors", out); },
         "failed to create a unique GGUF tensor alias"},
        {"NF4 to a float type", [&] { convert(p.weights, out, false, {}, nf4_to_f16); },
         "BNB NF4 GGUF conversion currently requires a row-wise quantized target type"},
        {"missing side file",
         [&] {
             convert(p.weights, out, false, {{dir / "gone.txt", "gone.txt"}});
         },
         "embedded sidecar source does not exist: " + (dir / "gone.txt").string()},
        {"pipe as side file",
         [&] {
             convert(p.weights, out, false, {{dir / "fifo.gguf", "config.json"}});
         },
         "embedded sidecar source is not a regular file: " + (dir / "fifo.gguf").string()},
        {"same side file name twice",
         [&] {
             // "a/./x.txt" normalizes to the first destination, and the second of the two is the
             // one reported.
             convert(p.weights, out, false, {{root_file, "a/x.txt"}, {root_file, "a/./x.txt"}});
         },
         "duplicate embedded sidecar destination: a/./x.txt"},
    };
    // Snapshot taken after all fixtures are made. Every case must leave the folder listing and the
    // weights exactly as they were.
    const std::vector<std::string> before = names_in(dir);
    const std::string weights = test::read_file_bytes(p.weights);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.run), c.message);
        EXPECT_EQ(names_in(dir), before);
    }
    // The FIFO, the empty folder and the link each keep their kind of node, and their targets keep
    // their bytes.
    EXPECT_TRUE(fs::is_fifo(dir / "fifo.gguf"));
    EXPECT_TRUE(fs::is_empty(dir / "folder.gguf"));
    EXPECT_EQ(test::read_file_bytes(p.weights), weights);
    EXPECT_EQ(test::read_file_bytes(root_file), "x");
    EXPECT_TRUE(fs::is_symlink(dir / "link.gguf"));
    EXPECT_EQ(test::read_file_bytes(link_target), "keep");
    EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"side.txt"});
    EXPECT_EQ(test::read_file_bytes(outside), "side");
    // Either processor file and either tokenizer form meet the loader's needs.
    for (const auto& names : {std::vector<std::string>{"processor_config.json", "tokenizer.json"},
                              std::vector<std::string>{"preprocessor_config.json", "vocab.json", "merges.txt"}}) {
        std::vector<std::string> all = qwen3_configs;
        all.push_back("tokenizer_config.json");
        all.insert(all.end(), names.begin(), names.end());
        // Overwrite is on because each pass writes `out` again. `error_of` reports "<no error>"
        // when nothing is thrown.
        EXPECT_EQ(error_of([&] { convert(p.weights, out, true, qwen3_files(all), qwen3); }), "<no error>")
            << names.front();
        EXPECT_TRUE(ggml_loads(out));
    }
    // Removed so the later conversion, which does not overwrite, is not refused because its output
    // already exists.
    fs::remove(out);
    // A file that is not a tensor file: the reader's reason, naming the file once.
    const std::string error = error_of([&] { convert(not_tensors, out); });
    // The message starts with the prefix (rfind at position 0) and names the file exactly once.
    EXPECT_EQ(error.rfind("failed to open tensor source: ", 0), 0u) << error;
    const std::size_t named = error.find(not_tensors.string());
    EXPECT_TRUE(named != std::string::npos && error.find(not_tensors.string(), named + 1) == std::string::npos)
        << error;
}

// The folder the caller opened is the one written into, and a file the
// caller read is never the output: spelled directly it is refused, and with
// the folder's path swapped for a link to that file's folder once the folder
// is open, the GGUF lands in the folder opened.
TEST(GgufWriter, WritesIntoTheFolderTheCallerOpened) {
    Package p;
    const fs::path dir = p.dir.path();
    const fs::path read = p.dir.write("specs/x.json", "spec");
    GgufConversionOptions options;
    // An output that is the same file as any of these identities is refused.
    options.read_files = spec::identities_of({read});
    const auto convert = [&](const fs::path& output) {
        // The folder is opened before the swap, and the writer is given the open folder, not a
        // path to resolve again.
        const spec::OutputFolder folder = spec::open_output_folder(output, "GGUF output");
        options.output_folder = &folder;
        // The swap happens only for the second call. Afterwards "out" is a link to "specs", whose
        // x.json is the file read.
        if (output.parent_path() == dir / "out") {
            fs::rename(dir / "out", dir / "out.real");
            fs::create_directory_symlink("specs", dir / "out");
        }
        write_gguf({{p.weights, ""}}, output, TensorStorageType::native, true, false, {}, {}, std::nullopt, options);
    };
    EXPECT_EQ(error_of([&] { convert(read); }), "GGUF output is an input file: " + read.string());
    fs::create_directory(dir / "out");
    // The write succeeds into out.real, the folder that was opened, and specs/x.json is left
    // untouched.
    EXPECT_EQ(error_of([&] { convert(dir / "out" / "x.json"); }), "<no error>");
    EXPECT_TRUE(test::read_file_bytes(read) == "spec") << "the file read was replaced";
    EXPECT_EQ(names_in(dir / "specs"), std::vector<std::string>{"x.json"});
    EXPECT_EQ(names_in(dir / "out.real"), std::vector<std::string>{"x.json"});
    EXPECT_TRUE(ggml_loads(dir / "out.real" / "x.json"));
}

// A file the conversion embeds, or one its caller read, that takes the
// output's name after the output was judged (once the temporary file exists)
// is found at the re-check before the rename: the commit refuses, and the
// file and the folder are left as they were then, without the temporary file.
TEST(GgufWriter, CommitRefusesAFileReadThatTookTheOutputsName) {
    Package p;
    const fs::path dir = p.dir.path();
    const fs::path side = p.dir.write("side/config.json", "{}");
    const fs::path read = p.dir.write("side/spec.json", "spec");
    const fs::path output = dir / "out.gguf";
    const struct {
        const char* name;
        fs::path file;
        bool embed;
    } cases[] = {{"embedded side file", side, true}, {"file the caller read", read, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.dir.write("out.gguf", "old");
        const std::vector<std::string> names = names_in(dir);
        GgufConversionOptions options;
        options.read_files = spec::identities_of({read});
        bool linked = false;
        // Runs once the temporary file exists. It removes the "old" output and hard-links the
        // protected file under the output's name, so the re-check finds an input there.
        const test::OutputStepActor actor(spec::OutputStep::temporary_created, [&](int folder_fd, const std::string&) {
            const std::string name = output.filename().string();
            ::unlinkat(folder_fd, name.c_str(), 0);
            // `linked` records whether the hard link was made, so the test cannot pass without the
            // swap having happened.
            linked = ::linkat(AT_FDCWD, c.file.c_str(), folder_fd, name.c_str(), 0) == 0;
        });
        EXPECT_EQ(error_of([&] {
                      // The side folder is given as the root, so its files are embedded only in
                      // the first case. `read_files` marks spec.json as read in both cases.
                      write_gguf({{p.weights, ""}}, output, TensorStorageType::native, true, c.embed, dir / "side", {},
                                 std::nullopt, options);
                  }),
                  "GGUF output is an input file: " + output.string());
        EXPECT_TRUE(linked);
        // Same listing as before the call: the temporary file is gone and the output's name holds
        // the link.
        EXPECT_EQ(names_in(dir), names);
        // The output's name still points to the linked file, so the rename never replaced it.
        EXPECT_TRUE(fs::equivalent(output, c.file));
        EXPECT_EQ(test::read_file_bytes(side), "{}");
        EXPECT_EQ(test::read_file_bytes(read), "spec");
        // Removing the link leaves the original file, and the next iteration writes "old" afresh.
        fs::remove(output);
    }
}

TEST(GgufWriter, PacksSafetensorsAndGgufInputsUnderPrefixes) {
    Package p;
    const fs::path first = p.dir.path() / "first.gguf";
    convert_to_gguf(p.weights, first, TensorStorageType::native, false, false);
    const fs::path packed = p.dir.path() / "packed.gguf";
    // Each input's tensors are renamed with its prefix and a slash. The GGUF input adds the
    // tensors that the first conversion wrote.
    write_gguf({{p.weights, "enc"}, {first, "dec"}}, packed, TensorStorageType::native, false, false, {}, {},
               std::nullopt, {});
    EXPECT_TRUE(ggml_loads(first));
    EXPECT_TRUE(ggml_loads(packed));
    GgufTensorSource read(packed);
    EXPECT_EQ(read.read_f32("enc/a.bias"), (std::vector<float>{1, 2, 3, 4}));
    // A name too long for GGUF keeps its full logical name through a GGUF input too.
    EXPECT_EQ(read.read_f32("dec/" + kLongName), (std::vector<float>{5, 6, 7, 8}));
    // Native storage keeps f32 values exactly, so the test compares them exactly and not with a
    // tolerance.
    EXPECT_EQ(read.read_f32("dec/a.weight"), ramp(256, 0.01f));
}

std::string source_format(const fs::path& gguf_path) {
    const GgufMetadata meta(gguf_path, "test could not read ");
    // Reads a string value from the metadata through the index returned by `find`.
    return gguf_get_val_str(meta.gguf(), meta.find("korvel.source_format"));
}

// The nearest half-precision value, by a plain rounding of the float's bits
// (normal range only): 13 mantissa bits dropped, ties to even.
float to_half_precision(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, 4);
    // f32 keeps 23 mantissa bits and f16 keeps 10, so the low 13 bits are dropped. 0x1000 is
    // exactly half a step, and 0x2000 is the lowest bit kept. A carry out of the mantissa moves
    // into the exponent by plain addition. Subnormals and overflow are not handled.
    const std::uint32_t dropped = bits & 0x1FFF, kept = bits & ~0x1FFFu;
    std::uint32_t rounded = kept;
    if (dropped > 0x1000 || (dropped == 0x1000 && (kept & 0x2000))) rounded += 0x2000;
    float out;
    std::memcpy(&out, &rounded, 4);
    return out;
}

// A sharded safetensors input (index and two shards, one of them holding a
// tensor the index does not route) and then the GGUF written from it as the
// input of a second conversion: each output holds the same values, and the
// second converts the first one's Q8_0 blocks back to floats.
TEST(GgufWriter, ConvertsShardedAndGgufInputs) {
    const test::TempDir dir;
    const std::vector<float> a = ramp(8 * 64, 0.01f);
    const std::vector<float> b = ramp(2 * 64, 0.5f);
    // "stray" is not in the index, so it is never converted. Only the three tensors the index
    // routes are read back.
    write_safetensors_file(dir.path() / "part-1.safetensors",
                           {f32_tensor("a.weight", {8, 64}, a), f32_tensor("stray", {2}, {9, 9})});
    write_safetensors_file(dir.path() / "part-2.safetensors",
                           {f32_tensor("b.weight", {2, 64}, b), f32_tensor("b.bias", {2}, {1.5f, -2})});
    const fs::path index = dir.write("model.safetensors.index.json",
                                     R"({"weight_map": {"a.weight": "part-1.safetensors", )"
                                     R"("b.weight": "part-2.safetensors", "b.bias": "part-2.safetensors"}})");

    const fs::path first = dir.path() / "q8.gguf";
    convert_to_gguf(index, first, TensorStorageType::q8_0, false, false);
    // The source format recorded is the input path's extension, which for an index is ".json".
    EXPECT_EQ(source_format(first), ".json");
    EXPECT_TRUE(ggml_loads(first));
    GgufTensorSource quantized(first);
    EXPECT_EQ(names_of(quantized), (std::vector<std::string>{"a.weight", "b.bias", "b.weight"}));
    EXPECT_EQ(quantized.info("a.weight").dtype, "q8_0");
    EXPECT_EQ(quantized.read_f32("b.bias"), (std::vector<float>{1.5f, -2}));
    const std::vector<float> a_q8 = quantized.read_f32("a.weight");
    // One block of the ramp holds magnitudes up to 0.08: a step of 0.08 / 127.
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a_q8[i], a[i], 0.08f / 127) << i;

    const fs::path second = dir.path() / "f16.gguf";
    // A q8_0 GGUF input is dequantized and then stored as f16. Each value must equal the f16
    // rounding of the q8_0 value exactly.
    convert_to_gguf(first, second, TensorStorageType::f16, false, false);
    EXPECT_EQ(source_format(second), ".gguf");
    EXPECT_TRUE(ggml_loads(second));
    GgufTensorSource half(second);
    EXPECT_EQ(half.info("a.weight").dtype, "f16");
    EXPECT_EQ(half.info("a.weight").shape, (std::vector<std::int64_t>{8, 64}));
    const std::vector<float> a_f16 = half.read_f32("a.weight");
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a_f16[i], to_half_precision(a_q8[i])) << i;
    EXPECT_EQ(half.read_f32("b.bias"), (std::vector<float>{1.5f, -2}));
    const std::vector<float> b_f16 = half.read_f32("b.weight");
    // b.weight was also quantized in the first pass. Its ramp reaches magnitude 4, so one q8_0
    // step is 4/127.
    for (std::size_t i = 0; i < b.size(); ++i) ASSERT_NEAR(b_f16[i], b[i], 4.0f / 127) << i;

    // Unchanged types keep the stored bytes of every input kind.
    const fs::path copy = dir.path() / "copy.gguf";
    convert_to_gguf(second, copy, TensorStorageType::native, false, false);
    EXPECT_TRUE(ggml_loads(copy));
    // With native storage, the stored bytes of a GGUF input are copied unchanged.
    EXPECT_EQ(GgufTensorSource(copy).read_raw("a.weight").bytes, half.read_raw("a.weight").bytes);
}

// One weight whose quantised size is no whole number of alignment units
// (4 rows of 210, 84 and 110 bytes): the data section is padded after it, so
// ggml's reader loads the file, and a file written before without that
// padding still reads the same in korvel's own reader.
TEST(GgufWriter, PadsTheDataAfterTheLastTensor) {
    const test::TempDir dir;
    const fs::path weights = dir.path() / "m.safetensors";
    // Four rows of 256 give one k-quant block per row. q6_k uses 210 bytes per row, for 840 in
    // all, which is 8 past a multiple of 32. q2_k uses 336 (16 past) and q3_k uses 440 (24 past).
    // f32 uses 4096, which needs no padding.
    write_safetensors_file(weights, {f32_tensor("w.weight", {4, 256}, ramp(4 * 256, 0.01f))});
    for (const TensorStorageType type :
         {TensorStorageType::q6_k, TensorStorageType::q2_k, TensorStorageType::q3_k, TensorStorageType::f32}) {
        const std::string name = tensor_storage_type_name(type);
        SCOPED_TRACE(name);
        const fs::path output = dir.path() / (name + ".gguf");
        convert_to_gguf(weights, output, type, false, false);
        EXPECT_TRUE(ggml_loads(output));
        GgufTensorSource padded(output);
        EXPECT_EQ(padded.info("w.weight").dtype, name);
        const std::vector<float> values = padded.read_f32("w.weight");

        std::uint64_t end = 0;
        {
            const GgufMetadata meta(output, "test could not read ");
            // The end of the only tensor is the data section's start plus its offset and its size.
            // The file must end at that value rounded up to 32.
            end = gguf_get_data_offset(meta.gguf()) + gguf_get_tensor_offset(meta.gguf(), 0) +
                  gguf_get_tensor_size(meta.gguf(), 0);
            EXPECT_EQ(fs::file_size(output), (end + 31) / 32 * 32);
        }
        const fs::path unpadded = dir.path() / (name + "-unpadded.gguf");
        // Cuts the file at the tensor's end, dropping the padding, to check that the system's
        // reader does not need it.
        testing::write_bytes(unpadded, test::read_file_bytes(output).substr(0, end));
        EXPECT_EQ(GgufTensorSource(unpadded).read_f32("w.weight"), values);
    }
}

}  // namespace
}  // namespace engine::assets
