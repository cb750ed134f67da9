/*
 * Drives the denoise and super-resolve front ends end to end against synthetic weights: the
 * command over mixed folders and single files, the file and folder library calls, and the loader's
 * weights-file errors. Most tests check order: output problems such as collisions, links, FIFOs,
 * over-long names, unusable folders and open-file limits must be refused before the model loads
 * and leave the disk unchanged, shown by folder listings and file bytes taken before and after.
 * One assets root is built on first use and shared; runs that change user, limits or mounts happen
 * in a forked child.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "audio/wav_reader.h"
#include "audio/wav_writer.h"
#include "enhance/audio_utility_command.h"
#include "enhance/audio_utility_models.h"
#include "enhance/batch_audio_utilities.h"
#include "support/deepfilternet2_test_weights.h"
#include "support/error_text.h"
#include "support/flashsr_test_weights.h"
#include "support/gtcrn_test_weights.h"
#include "support/output_step_actor.h"
#include "support/rnnoise_test_weights.h"
#include "support/zipenhancer_test_weights.h"
#include "support/temp_dir.h"

namespace engine::enhance {
namespace {

namespace fs = std::filesystem;
using engine::test::error_of;
using engine::test::TempDir;

// Synthetic weights for every utility this build serves, under one root.
struct UtilityAssets {
    // Utility name as the commands take it; several names may share one writer.
    std::string name;
    // Writes that utility's synthetic weights under the given root; the gtcrn writer runs once for
    // each gtcrn name, so it must cope with a root it already filled.
    std::function<void(const fs::path& root)> write;
};

// The three GTCRN weight files (one seed each) in the shared "gtcrn" folder.
void write_gtcrn_variants(const fs::path& root) {
    const fs::path dir = root / "gtcrn";
    // Four names share this writer, so it is called four times per root; once the last of the
    // three files exists the remaining calls do nothing. Checking the last file means an attempt
    // that stopped after one or two files is redone in full.
    if (fs::exists(dir / "gtcrn_vctk.safetensors")) return;
    fs::create_directories(dir);
    // The seed advances per file, 11, 12 and 13, so the three variants hold different weights.
    std::uint32_t seed = 11;
    for (const char* file : {"gtcrn_streaming.safetensors", "gtcrn_dns3.safetensors", "gtcrn_vctk.safetensors"}) {
        // The helper chooses its own file name inside dir; the rename below gives each variant the
        // name its loader expects, one after another, so they never overwrite each other.
        const fs::path written =
            engine::test::write_gtcrn_safetensors(engine::test::make_gtcrn_test_weights(seed++), dir);
        fs::rename(written, dir / file);
    }
}

// Built once as a function-local static, so every test sees the same list; it covers the same
// eight names the parameterized test runs.
const std::vector<UtilityAssets>& served_utilities() {
    static const std::vector<UtilityAssets> utilities = {
        {"deepfilternet2",
         [](const fs::path& root) {
             fs::create_directories(root / "deepfilternet2");
             korvel_test::dfn2::write_weights(root / "deepfilternet2", korvel_test::dfn2::make_weights());
         }},
        {"rnnoise",
         [](const fs::path& root) {
             fs::create_directories(root / "rnnoise");
             korvel_test::rnnoise::write_rnnoise_weights(root / "rnnoise" / "rnnoise10Gb_15.safetensors",
                                                         korvel_test::rnnoise::make_weights());
         }},
        {"zipenhancer",
         [](const fs::path& root) {
             fs::create_directories(root / "zipenhancer");
             korvel_test::zipenhancer::write_package(root / "zipenhancer", korvel_test::zipenhancer::make_weights());
         }},
        {"gtcrn", write_gtcrn_variants},
        {"gtcrn_streaming", write_gtcrn_variants},
        {"gtcrn_dns3", write_gtcrn_variants},
        {"gtcrn_vctk", write_gtcrn_variants},
        {"flashsr",
         [](const fs::path& root) {
             korvel_test::flashsr::write_flashsr_weights(root / "flashsr", korvel_test::flashsr::make_weights());
         }},
    };
    return utilities;
}

const fs::path& assets_root() {
    // The temp folder is held by a static unique_ptr, so all weights are written on the first call
    // only and the folder stays for the rest of the program, shared by every test that needs
    // assets.
    static const std::unique_ptr<TempDir> root = [] {
        auto dir = std::make_unique<TempDir>();
        // Writes each utility in list order; after the first gtcrn entry the other three gtcrn
        // writers find their files and return at once.
        for (const UtilityAssets& utility : served_utilities()) utility.write(dir->path());
        return dir;
    }();
    return root->path();
}

// Options pointing at the shared assets root, on the CPU backend; tests that need another root
// build the same backend fields by hand.
AudioUtilityOptions options() { return AudioUtilityOptions{assets_root(), {runtime::BackendKind::Cpu, 0, 1}}; }

// Writes a PCM16 WAV of rate * seconds frames with channels interleaved; channel c is a sine whose
// step grows with c + 1, so stereo channels differ. Example: 44100 Hz for the default 0.02 s gives
// 882 frames, 1764 samples in stereo; the cast drops any fraction of a frame.
void write_tone(const fs::path& path, int rate, int channels, double seconds = 0.02) {
    const int frames = static_cast<int>(rate * seconds);
    std::vector<float> samples;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) samples.push_back(0.3f * std::sin(0.07f * f * (c + 1)));
    }
    // Creates the parent folders, so callers may name files in folders that do not exist yet.
    fs::create_directories(path.parent_path());
    audio::write_wav_file_pcm16(path, rate, channels, samples);
}

// Sorted names of dir's direct entries, or an empty list when dir does not exist; snapshots taken
// before and after a run then compare equal whatever order the directory lists them in.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Sorting is by bytes, so uppercase names come before lowercase ones.
    std::sort(names.begin(), names.end());
    return names;
}

// require_audio_utility throws on an unknown name, so this is only called with catalogue names.
bool is_denoiser(const std::string& name) { return require_audio_utility(name).kind == AudioUtilityKind::denoise; }

// a.wav (mono 16 kHz), b.WAV (stereo 44.1 kHz), e.wav (mono 48 kHz unless
// left out), c.txt and a folder d.wav.
void write_mixed_folder(const fs::path& dir, bool with_48k = true) {
    write_tone(dir / "a.wav", 16000, 1);
    write_tone(dir / "b.WAV", 44100, 2);
    if (with_48k) write_tone(dir / "e.wav", 48000, 1);
    std::ofstream(dir / "c.txt") << "not audio";
    fs::create_directories(dir / "d.wav");
}

class BatchAudioUtilityName : public ::testing::TestWithParam<std::string> {};

// Every utility name through the command over a mixed folder, and through the file form.
TEST_P(BatchAudioUtilityName, MixedFolderThroughTheCommand) {
    const std::string name = GetParam();
    const TempDir work;
    // ZipEnhancer runs a whole two-second window for any short input, the
    // slowest call here by far: it gets the folder without its third file.
    const bool full = name != "zipenhancer";
    write_mixed_folder(work.path() / "in", full);
    std::ostringstream out, err;
    // The verb follows the utility's kind, since each command refuses names of the other task.
    const std::string verb = is_denoiser(name) ? "denoise" : "super-resolve";
    // Runs the command as the program would parse its arguments, with the shared assets root and
    // one thread.
    const int status =
        run_audio_utility_command({verb, name, (work.path() / "in").string(), (work.path() / "out").string(),
                                   "--assets", assets_root().string(), "--threads", "1"},
                                  out, err);
    ASSERT_EQ(status, 0) << err.str();
    // Outputs for a.wav then b.WAV (then e.wav) only, printed as written.
    std::vector<std::string> stems = {"a", "b"};
    if (full) stems.push_back("e");
    std::string expected;
    // Each output is printed on its own line in input order, named stem_NAME.wav inside OUTPUT.
    for (const std::string& stem : stems)
        expected += (work.path() / "out" / (stem + "_" + name + ".wav")).string() + "\n";
    EXPECT_EQ(out.str(), expected);
    std::vector<std::string> expected_names;
    for (const std::string& stem : stems) expected_names.push_back(stem + "_" + name + ".wav");
    // The listing is exact, so it also shows that nothing else, such as a temporary file or an
    // output for c.txt or d.wav, was left in out.
    EXPECT_EQ(names_in(work.path() / "out"), expected_names);
    const AudioUtilityInfo info = require_audio_utility(name);
    for (const std::string& stem : stems) {
        const runtime::AudioBuffer audio = audio::read_wav_file(work.path() / "out" / (stem + "_" + name + ".wav"));
        // Every output is mono at the utility's output rate, even for the stereo 44.1 kHz b.WAV.
        EXPECT_EQ(audio.channels, 1) << stem;
        EXPECT_EQ(audio.sample_rate, info.output_rate) << stem;
        // 0.02 s in gives 0.02 s out, whatever the input's rate and channels.
        EXPECT_NEAR(static_cast<double>(audio.samples.size()), 0.02 * info.output_rate, 3.0) << stem;
    }

    // The file form writes exactly the path given, creating its folders (the
    // same code for every name).
    if (!full) return;
    // Neither x nor y exists yet; the file form must create both before writing single.wav.
    const fs::path single = work.path() / "x" / "y" / "single.wav";
    if (is_denoiser(name)) {
        denoise_audio_file(work.path() / "in" / "b.WAV", single, name, options());
    } else {
        super_resolve_audio_file(work.path() / "in" / "b.WAV", single, name, options());
    }
    // Reading the output back proves the file was written at exactly the given path.
    EXPECT_EQ(audio::read_wav_file(single).sample_rate, info.output_rate);
}

// One instance per catalogue name, each running the whole mixed-folder check.
INSTANTIATE_TEST_SUITE_P(BatchAudioUtilities, BatchAudioUtilityName,
                         ::testing::Values("deepfilternet2", "rnnoise", "zipenhancer", "gtcrn", "gtcrn_streaming",
                                           "gtcrn_dns3", "gtcrn_vctk", "flashsr"));

TEST(BatchAudioUtilities, NamesOutsideTheTaskAreRefused) {
    const TempDir work;
    write_tone(work.path() / "a.wav", 16000, 1);
    // Each task takes only names of its own kind; the refusal comes before any output is written,
    // which the listing below confirms.
    EXPECT_EQ(error_of([&] { super_resolve_audio_directory(work.path(), work.path(), "rnnoise", options()); }),
              "unsupported audio utility model for super_resolve: rnnoise (valid: flashsr)");
    // The denoise refusal lists every denoising name and leaves flashsr out.
    EXPECT_EQ(error_of([&] { denoise_audio_file(work.path() / "a.wav", work.path() / "o.wav", "flashsr", options()); }),
              "unsupported audio utility model for denoise: flashsr (valid: deepfilternet2, gtcrn, gtcrn_dns3, "
              "gtcrn_vctk, gtcrn_streaming, rnnoise, zipenhancer)");
    // Neither refused call wrote anything beside the input.
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"a.wav"});
}

TEST(BatchAudioUtilities, ListingOrderNamingAndMissingInputs) {
    const TempDir work;
    const fs::path in = work.path() / "in";
    write_tone(in / "a.wav", 16000, 1, 0.01);
    write_tone(in / "Z.wav", 16000, 1, 0.01);
    write_tone(in / "take.v2.wav", 16000, 1, 0.01);
    write_tone(in / ".wav", 16000, 1, 0.01);  // a hidden name, no extension
    EXPECT_TRUE(has_wav_extension("x.WaV"));
    // A name that is only ".wav" has no stem, so it is not taken as a WAV file.
    EXPECT_FALSE(has_wav_extension(".wav"));
    const std::vector<fs::path> listed = list_wav_files(in);
    // Z.wav, a.wav and take.v2.wav are listed, by byte order, so Z comes before a; the hidden
    // ".wav" is not.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].filename(), "Z.wav");
    EXPECT_EQ(listed[1].filename(), "a.wav");

    // Output into the input folder: files written during the run are not taken up.
    const std::vector<fs::path> written = super_resolve_audio_directory(in, in, "flashsr", options());
    ASSERT_EQ(written.size(), 3u);
    // take.v2 keeps its inner dot: only the final extension is swapped for _flashsr.wav, and it
    // comes third, after Z and a, with no output of the run listed as an input.
    EXPECT_EQ(written[2], in / "take.v2_flashsr.wav");

    fs::create_directories(work.path() / "empty");
    // An existing folder with no WAV files is an error, not an empty run.
    EXPECT_EQ(
        error_of([&] { super_resolve_audio_directory(work.path() / "empty", work.path(), "flashsr", options()); }),
        "audio utility input directory contains no WAV files: " + (work.path() / "empty").string());
    EXPECT_EQ(error_of([&] { list_wav_files(work.path() / "nowhere"); }),
              "audio utility input directory is missing: " + (work.path() / "nowhere").string());
    // Missing assets are reported before a missing input folder.
    const AudioUtilityOptions no_assets{work.path() / "no_assets", {}};
    // rfind at position 0 checks only the start of the message; it goes on to name the root and
    // the tensors, which the next test checks in full.
    EXPECT_EQ(
        error_of([&] { super_resolve_audio_directory(work.path() / "nowhere", work.path(), "flashsr", no_assets); })
            .rfind("audio utility assets directory is missing: " + (work.path() / "no_assets" / "flashsr").string() +
                       "; flashsr reads flashsr/flashsr.safetensors",
                   0),
        0u);
}

// The weights file each utility is described with is the one its loader
// reads: a root holding only that file loads, and without it the error names
// the file, whether its folder is missing or only the file.
TEST(BatchAudioUtilities, EachUtilityReadsTheWeightsFileItDescribes) {
    // Each catalogue entry gets its own empty root and goes through three states: no folder, the
    // folder without its file, and only the file copied from the shared root.
    for (const AudioUtilityInfo& info : list_audio_utilities()) {
        const std::string name(info.name);
        const TempDir work;
        // The description gives a path relative to the assets root, a format and a tensor list;
        // the loader's errors must quote all three.
        const AudioUtilityWeightsFile file = audio_utility_weights_file(name);
        EXPECT_EQ(file.format, "safetensors");
        const AudioUtilityOptions only{work.path(), {runtime::BackendKind::Cpu, 0, 1}};
        // The suffix every loader error here must end with; generic_string writes the relative
        // path with forward slashes.
        const std::string expected = "; " + name + " reads " + file.path.generic_string() + " under the assets root " +
                                     work.path().string() + " (safetensors; tensors: " + std::string(file.tensors) +
                                     ")";
        // With no folder at all the error names the folder, not the file.
        EXPECT_EQ(error_of([&] { load_audio_utility(info.kind, name, only); }),
                  "audio utility assets directory is missing: " + (work.path() / file.path.parent_path()).string() +
                      expected);
        fs::create_directories(work.path() / file.path.parent_path());
        // Once the folder exists, the error moves on to the file itself.
        EXPECT_EQ(error_of([&] { load_audio_utility(info.kind, name, only); }),
                  "audio utility weights file is missing: " + (work.path() / file.path).string() + expected);
        // A root holding just this one file must be enough to load, so the described file is the
        // only one the loader needs.
        fs::copy_file(assets_root() / file.path, work.path() / file.path);
        // A loaded utility carries a non-empty process.
        EXPECT_TRUE(load_audio_utility(info.kind, name, only).process) << name;
    }
}

TEST(BatchAudioUtilities, CollisionsAndOverwritesAreRefusedBeforeWriting) {
    const TempDir work;
    // a.wav and a.WAV would both write a_flashsr.wav.
    const fs::path twins = work.path() / "twins";
    write_tone(twins / "a.wav", 16000, 1, 0.01);
    write_tone(twins / "a.WAV", 16000, 1, 0.01);
    std::string error =
        error_of([&] { super_resolve_audio_directory(twins, work.path() / "out", "flashsr", options()); });
    EXPECT_NE(error.find("would both write"), std::string::npos) << error;
    // The collision is found before anything is written: not even the output folder is made.
    EXPECT_FALSE(fs::exists(work.path() / "out"));

    // In place, b.wav would overwrite the input b_flashsr.wav.
    const fs::path same = work.path() / "same";
    write_tone(same / "b.wav", 16000, 1, 0.01);
    // b_flashsr.wav is both an input and the planned output of b.wav, so the run must stop.
    write_tone(same / "b_flashsr.wav", 16000, 1, 0.01);
    // Byte snapshot of the input that would have been overwritten.
    const std::string before = engine::test::read_file_bytes(same / "b_flashsr.wav");
    error = error_of([&] { super_resolve_audio_directory(same, same, "flashsr", options()); });
    EXPECT_EQ(error, "audio utility output is an input file: " + (same / "b_flashsr.wav").string());
    // The listing and the bytes show neither a new file nor a rewrite.
    EXPECT_EQ(names_in(same), (std::vector<std::string>{"b.wav", "b_flashsr.wav"}));
    EXPECT_EQ(engine::test::read_file_bytes(same / "b_flashsr.wav"), before);

    // An output that is a symbolic link is not written through.
    const fs::path linked = work.path() / "linked";
    write_tone(linked / "in" / "c.wav", 16000, 1, 0.01);
    fs::create_directories(linked / "out");
    std::ofstream(linked / "victim.txt") << "keep";
    // The planned output is a link to a file outside out; writing through it would change
    // victim.txt.
    fs::create_symlink(linked / "victim.txt", linked / "out" / "c_flashsr.wav");
    error = error_of([&] { super_resolve_audio_directory(linked / "in", linked / "out", "flashsr", options()); });
    EXPECT_EQ(error, "audio utility output is a symbolic link: " + (linked / "out" / "c_flashsr.wav").string());
    // The file form gives the same refusal for the same link.
    error = error_of([&] {
        super_resolve_audio_file(linked / "in" / "c.wav", linked / "out" / "c_flashsr.wav", "flashsr", options());
    });
    EXPECT_EQ(error, "audio utility output is a symbolic link: " + (linked / "out" / "c_flashsr.wav").string());
    // The link's target kept its contents through both refusals.
    EXPECT_EQ(engine::test::read_file_bytes(linked / "victim.txt"), "keep");

    // A FIFO at the output stays one: refused in the folder form, and in the
    // file form before the model is even looked for.
    const fs::path node = work.path() / "node";
    fs::create_directories(node);
    // A named pipe where the output would go.
    ASSERT_EQ(::mkfifo((node / "c_flashsr.wav").c_str(), 0600), 0);
    const std::string not_regular = "audio utility output is not a regular file: " + (node / "c_flashsr.wav").string();
    EXPECT_EQ(error_of([&] { super_resolve_audio_directory(linked / "in", node, "flashsr", options()); }), not_regular);
    // No assets here: getting the FIFO error rather than a weights error shows the output is
    // judged before the model is looked for.
    const AudioUtilityOptions no_assets{work.path() / "no_assets", {}};
    EXPECT_EQ(error_of([&] {
                  super_resolve_audio_file(linked / "in" / "c.wav", node / "c_flashsr.wav", "flashsr", no_assets);
              }),
              not_regular);
    // The pipe is still a pipe and nothing appeared beside it.
    EXPECT_TRUE(fs::is_fifo(node / "c_flashsr.wav"));
    EXPECT_EQ(names_in(node), std::vector<std::string>{"c_flashsr.wav"});

    // The file form refuses its own input, however it is spelt.
    const fs::path input = linked / "in" / "c.wav";
    const std::string input_bytes = engine::test::read_file_bytes(input);
    // Plain, with "." and through "..": each spelling reaches the input itself, and the error
    // quotes the output as given.
    for (const fs::path& output : {input, linked / "in" / "." / "c.wav", linked / "out" / ".." / "in" / "c.wav"}) {
        EXPECT_EQ(error_of([&] { super_resolve_audio_file(input, output, "flashsr", options()); }),
                  "audio utility output is an input file: " + output.string());
    }
    // The input's bytes are unchanged by all three refusals.
    EXPECT_EQ(engine::test::read_file_bytes(input), input_bytes);
}

// The weights file a run reads is one of its inputs: named as the output in
// the file form, however spelt, or met by a planned output of the folder form
// (here through a hard link), it is refused before the model loads and stays
// as it was. The weights file here would not even load, so a refusal that
// came only after the model would name the weights instead.
TEST(BatchAudioUtilities, TheWeightsFileIsNeverAnOutput) {
    const TempDir work;
    // Puts text that cannot load at the path the rnnoise description names, under a private assets
    // root.
    const fs::path weights = work.write("assets/" + audio_utility_weights_file("rnnoise").path.string(), "not weights");
    const std::string bytes = engine::test::read_file_bytes(weights);
    const AudioUtilityOptions private_assets{work.path() / "assets", {runtime::BackendKind::Cpu, 0, 1}};
    write_tone(work.path() / "in" / "a.wav", 16000, 1, 0.01);
    const fs::path input = work.path() / "in" / "a.wav";
    fs::create_directories(work.path() / "out");
    // A hard link shares the weights' file, so writing a_rnnoise.wav in out would change the
    // weights.
    fs::create_hard_link(weights, work.path() / "out" / "a_rnnoise.wav");

    // The weights path plainly, through its own folder's "..", through a folder nd that does not
    // exist, and through the hard link.
    for (const fs::path& output : {weights, weights.parent_path() / ".." / "rnnoise" / weights.filename(),
                                   work.path() / "nd" / ".." / "assets" / "rnnoise" / weights.filename(),
                                   work.path() / "out" / "a_rnnoise.wav"}) {
        EXPECT_EQ(error_of([&] { denoise_audio_file(input, output, "rnnoise", private_assets); }),
                  "audio utility output is an input file: " + output.string());
    }
    // The folder form plans a_rnnoise.wav in out, which is the hard link, and refuses it the same
    // way.
    EXPECT_EQ(
        error_of([&] { denoise_audio_directory(work.path() / "in", work.path() / "out", "rnnoise", private_assets); }),
        "audio utility output is an input file: " + (work.path() / "out" / "a_rnnoise.wav").string());
    // Through the command too (exit 1), as the weights file's own path.
    std::ostringstream out, err;
    // A refused run exits 1 and prints the prefixed message on standard error.
    EXPECT_EQ(run_audio_utility_command({"denoise", "rnnoise", input.string(), weights.string(), "--assets",
                                         private_assets.assets_root.string()},
                                        out, err),
              1);
    EXPECT_EQ(err.str(), "korvel_audio: audio utility output is an input file: " + weights.string() + "\n");
    EXPECT_EQ(engine::test::read_file_bytes(weights), bytes);
    // Nothing new appears beside the weights, such as a temporary file.
    EXPECT_EQ(names_in(weights.parent_path()), std::vector<std::string>{weights.filename().string()});
    // Judging a path that passes through nd/.. must not create nd.
    EXPECT_FALSE(fs::exists(work.path() / "nd"));
}

// A refused run creates nothing, and the folder form checks its planned
// outputs before the model loads: with no assets at all, the output's error
// comes first, as in the file form.
TEST(BatchAudioUtilities, RefusedRunsCreateNothingAndComeBeforeTheModel) {
    const TempDir work;
    write_tone(work.path() / "in" / "a.wav", 16000, 1, 0.01);
    write_tone(work.path() / "in" / "a_flashsr.wav", 16000, 1, 0.01);
    const AudioUtilityOptions no_assets{work.path() / "no_assets", {}};
    // A trailing separator names a folder; as a file output it is not a regular file.
    const fs::path folder_output = work.path() / "new" / "";
    const fs::path plain = work.path() / "plain";
    // A plain file where the cases need a folder.
    std::ofstream(plain) << "not a folder";
    const std::string under_plain =
        "audio utility output directory cannot be created: " + plain.string() + " is not a directory";
    const fs::path dangling = work.path() / "dangling";
    // A link to a path that does not exist.
    fs::create_symlink(work.path() / "nowhere", dangling);
    const std::string through_dangling = "audio utility output directory cannot be created: " + dangling.string() +
                                         " is a symbolic link that leads nowhere";
    // Each refusal spelled through a folder that does not exist and "..":
    // judged where the write would land once "nd" is made.
    const fs::path nd = work.path() / "nd" / "..";
    // And through a link to a folder and "..", which leads up from the folder
    // the link names, as the system resolves it, not from the one holding it.
    fs::create_directories(work.path() / "hop");
    fs::create_directory_symlink(work.path() / "in", work.path() / "hop" / "to_in");
    const fs::path hop = work.path() / "hop" / "to_in" / "..";
    const fs::path links = work.path() / "links";
    fs::create_directories(links);
    // links/a_flashsr.wav is a link to plain, so a write there would go through it.
    fs::create_symlink(plain, links / "a_flashsr.wav");
    // t.wav and t.WAV both plan t_flashsr.wav.
    write_tone(work.path() / "twins" / "t.wav", 16000, 1, 0.01);
    write_tone(work.path() / "twins" / "t.WAV", 16000, 1, 0.01);
    const fs::path stems = work.path() / "stems";
    // The 250-byte stem grows to a 262-byte name once _flashsr.wav (12 bytes) is added, over the
    // 255 allowed.
    write_tone(stems / (std::string(250, 's') + ".wav"), 16000, 1, 0.01);
    // A 300-byte folder name, above the 255 bytes allowed for one name.
    const fs::path long_folder = work.path() / std::string(300, 'f');
    fs::path long_path = work.path();
    while (long_path.native().size() < PATH_MAX) long_path /= std::string(200, 'p');
    long_path /= "o.wav";
    // Snapshot of work's entries; every refused case must leave it unchanged.
    const std::vector<std::string> before = names_in(work.path());
    const struct {
        // Shown by SCOPED_TRACE when a case fails.
        const char* name;
        // The call expected to throw.
        std::function<void()> run;
        // The exact text it must throw.
        std::string message;
    } cases[] = {
        {"file output is the input, through a missing folder",
         [&] { super_resolve_audio_file(work.path() / "in" / "a.wav", nd / "in" / "a.wav", "flashsr", no_assets); },
         "audio utility output is an input file: " + (nd / "in" / "a.wav").string()},
        {"file output is the input, through a link and \"..\"",
         [&] { super_resolve_audio_file(work.path() / "in" / "a.wav", hop / "in" / "a.wav", "flashsr", no_assets); },
         "audio utility output is an input file: " + (hop / "in" / "a.wav").string()},
        {"folder form writing over an input, through a missing folder",
         [&] { super_resolve_audio_directory(work.path() / "in", nd / "in", "flashsr", no_assets); },
         "audio utility output is an input file: " + (nd / "in" / "a_flashsr.wav").string()},
        {"two inputs writing one output, through a missing folder",
         [&] { super_resolve_audio_directory(work.path() / "twins", nd / "in", "flashsr", no_assets); },
         "audio utility inputs " + (work.path() / "twins" / "t.WAV").string() + " and " +
             (work.path() / "twins" / "t.wav").string() + " would both write " +
             (nd / "in" / "t_flashsr.wav").string()},
        {"file output that is a link, through a missing folder",
         [&] {
             super_resolve_audio_file(work.path() / "in" / "a.wav", nd / "links" / "a_flashsr.wav", "flashsr",
                                      no_assets);
         },
         "audio utility output is a symbolic link: " + (nd / "links" / "a_flashsr.wav").string()},
        {"folder form output that is a link, through a missing folder",
         [&] { super_resolve_audio_directory(work.path() / "in", nd / "links", "flashsr", no_assets); },
         "audio utility output is a symbolic link: " + (nd / "links" / "a_flashsr.wav").string()},
        {"folder output that is a dangling link, through a missing folder",
         [&] { super_resolve_audio_directory(work.path() / "in", nd / "dangling", "flashsr", no_assets); },
         "audio utility output directory cannot be created: " + (nd / "dangling").string() +
             " is a symbolic link that leads nowhere"},
        {"file output in a dangling link, through a missing folder",
         [&] {
             super_resolve_audio_file(work.path() / "in" / "a.wav", nd / "dangling" / "o.wav", "flashsr", no_assets);
         },
         "audio utility output directory cannot be created: " + (nd / "dangling").string() +
             " is a symbolic link that leads nowhere"},
        {"file output under a file, through a missing folder",
         [&] {
             // nd/.. leads back to work, so nd/plain is the file plain; x and o.wav would lie
             // under a file, and no folder can be made there.
             super_resolve_audio_file(work.path() / "in" / "a.wav", nd / "plain" / "x" / "o.wav", "flashsr", no_assets);
         },
         "audio utility output directory cannot be created: " + (nd / "plain").string() + " is not a directory"},
        {"folder output under a file, through a missing folder",
         [&] { super_resolve_audio_directory(work.path() / "in", nd / "plain" / "x", "flashsr", no_assets); },
         "audio utility output directory cannot be created: " + (nd / "plain").string() + " is not a directory"},
        // Names and paths the system cannot hold, before the model.
        {"file output name too long",
         [&] {
             // 256 bytes is one more than a name may have.
             super_resolve_audio_file(work.path() / "in" / "a.wav", work.path() / std::string(256, 'o'), "flashsr",
                                      no_assets);
         },
         "audio utility output name is longer than the file system allows (256 bytes, at most 255): " +
             (work.path() / std::string(256, 'o')).string()},
        {"planned output name too long",
         [&] { super_resolve_audio_directory(stems, work.path() / "new", "flashsr", no_assets); },
         "audio utility output name is longer than the file system allows (262 bytes, at most 255): " +
             (work.path() / "new" / (std::string(250, 's') + "_flashsr.wav")).string()},
        {"folder to make with a name too long",
         [&] { super_resolve_audio_file(work.path() / "in" / "a.wav", long_folder / "o.wav", "flashsr", no_assets); },
         "audio utility output directory name is longer than the file system allows (300 bytes, at most 255): " +
             long_folder.string()},
        {"output path too long",
         [&] { super_resolve_audio_file(work.path() / "in" / "a.wav", long_path, "flashsr", no_assets); },
         "audio utility output path is longer than the system allows (" + std::to_string(long_path.native().size()) +
             " bytes, at most " + std::to_string(PATH_MAX - 1) + "): " + long_path.string()},
        {"empty folder output", [&] { super_resolve_audio_directory(work.path() / "in", "", "flashsr", no_assets); },
         "audio utility output is an empty path"},
        {"empty file output", [&] { super_resolve_audio_file(work.path() / "in" / "a.wav", "", "flashsr", no_assets); },
         "audio utility output is an empty path"},
        {"file output ending in a separator",
         [&] { super_resolve_audio_file(work.path() / "in" / "a.wav", folder_output, "flashsr", options()); },
         "audio utility output is not a regular file: " + folder_output.string()},
        {"the same, with no assets",
         [&] { super_resolve_audio_file(work.path() / "in" / "a.wav", folder_output, "flashsr", no_assets); },
         "audio utility output is not a regular file: " + folder_output.string()},
        {"folder form writing over an input, with no assets",
         [&] { super_resolve_audio_directory(work.path() / "in", work.path() / "in", "flashsr", no_assets); },
         "audio utility output is an input file: " + (work.path() / "in" / "a_flashsr.wav").string()},
        // An output folder that is a file, or lies under one, is named as
        // such before the model loads, not blamed on an input.
        {"file output under a file, with no assets",
         [&] { super_resolve_audio_file(work.path() / "in" / "a.wav", plain / "x" / "o.wav", "flashsr", no_assets); },
         under_plain},
        {"folder output that is a file, with no assets",
         [&] { super_resolve_audio_directory(work.path() / "in", plain, "flashsr", no_assets); }, under_plain},
        {"folder output under a file",
         [&] { super_resolve_audio_directory(work.path() / "in", plain / "x", "flashsr", options()); }, under_plain},
        {"the same, with an input folder that cannot be listed",
         [&] { super_resolve_audio_directory(work.path() / "nowhere", plain / "x", "flashsr", options()); },
         under_plain},
        // A link that leads nowhere is no folder, and none can be made there.
        {"folder output that is a dangling link, with no assets",
         [&] { super_resolve_audio_directory(work.path() / "in", dangling, "flashsr", no_assets); }, through_dangling},
        {"folder output under a dangling link",
         [&] { super_resolve_audio_directory(work.path() / "in", dangling / "x", "flashsr", options()); },
         through_dangling},
        {"file output in a dangling link, with no assets",
         [&] { super_resolve_audio_file(work.path() / "in" / "a.wav", dangling / "o.wav", "flashsr", no_assets); },
         through_dangling},
    };
    // The cases share one set of folders, so anything a case created would also show in the
    // snapshots of every later case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.run), c.message);
        EXPECT_EQ(names_in(work.path()), before);
    }
    std::ostringstream out, err;
    // super-resolve is given only INPUT and OUTPUT here, and still reaches the output check,
    // exiting 1.
    EXPECT_EQ(run_audio_utility_command({"super-resolve", (work.path() / "in" / "a.wav").string(),
                                         folder_output.string(), "--assets", assets_root().string()},
                                        out, err),
              1);
    EXPECT_EQ(err.str(), "korvel_audio: audio utility output is not a regular file: " + folder_output.string() + "\n");
    std::ostringstream plain_out, plain_err;
    // The command names the file that blocks the folder to be made, exiting 1.
    EXPECT_EQ(run_audio_utility_command({"super-resolve", (work.path() / "in" / "a.wav").string(),
                                         (plain / "o.wav").string(), "--assets", assets_root().string()},
                                        plain_out, plain_err),
              1);
    EXPECT_EQ(plain_err.str(), "korvel_audio: " + under_plain + "\n");
    // A missing INPUT, or one that is a loop of links, is named, whatever
    // OUTPUT is; in folder and file form, and a WAV entry of an INPUT folder
    // that is such a loop too.
    const TempDir loops;
    // A link named recordings that points at its own name, so resolving it loops; take.wav does
    // the same.
    fs::create_symlink("recordings", loops.path() / "recordings");
    fs::create_symlink("take.wav", loops.path() / "take.wav");
    fs::create_directories(loops.path() / "listed");
    // listed is a real folder; its one entry b.wav loops, so the error names that entry, not the
    // folder.
    fs::create_symlink("b.wav", loops.path() / "listed" / "b.wav");
    const auto missing = [](const fs::path& path) { return "audio utility input does not exist: " + path.string(); };
    const auto loop = [](const fs::path& path) {
        return "audio utility input cannot be read: " + path.string() + ": Too many levels of symbolic links";
    };
    const std::pair<fs::path, std::string> unusable_inputs[] = {
        {work.path() / "recordings" / "", missing(work.path() / "recordings" / "")},
        {work.path() / "take.wav", missing(work.path() / "take.wav")},
        {loops.path() / "recordings" / "", loop(loops.path() / "recordings" / "")},
        {loops.path() / "take.wav", loop(loops.path() / "take.wav")},
        {loops.path() / "listed", loop(loops.path() / "listed" / "b.wav")},
    };
    for (const auto& [input, message] : unusable_inputs) {
        SCOPED_TRACE(input);
        std::ostringstream unusable_out, unusable_err;
        EXPECT_EQ(
            run_audio_utility_command({"super-resolve", "flashsr", input.string(),
                                       (work.path() / "upsampled" / "").string(), "--assets", assets_root().string()},
                                      unusable_out, unusable_err),
            1);
        // A loop's message ends with the system's text for a chain of links too long to resolve.
        EXPECT_EQ(unusable_err.str(), "korvel_audio: " + message + "\n");
    }
    // None of these runs made upsampled or touched the inputs or plain.
    EXPECT_EQ(names_in(work.path()), before);
    EXPECT_EQ(names_in(work.path() / "in"), (std::vector<std::string>{"a.wav", "a_flashsr.wav"}));
    EXPECT_EQ(engine::test::read_file_bytes(plain), "not a folder");
}

TEST(BatchAudioUtilities, AFailingFileNamesItselfAndWhatWasWritten) {
    const TempDir work;
    const fs::path in = work.path() / "in";
    write_tone(in / "a.wav", 16000, 1, 0.01);
    // Starts with "RIFF" but is no readable WAV, so the run fails on b.wav after writing a's
    // output.
    std::ofstream(in / "b.wav") << "RIFF but not really";
    write_tone(in / "c.wav", 16000, 1, 0.01);
    const std::string error =
        error_of([&] { super_resolve_audio_directory(in, work.path() / "out", "flashsr", options()); });
    // The error names the failing input and the outputs already written before it.
    EXPECT_NE(error.find("failed on " + (in / "b.wav").string()), std::string::npos) << error;
    EXPECT_NE(error.find("written before it: " + (work.path() / "out" / "a_flashsr.wav").string()), std::string::npos)
        << error;
    // Only the finished output is left: no temporary file, nothing for c.wav.
    EXPECT_EQ(names_in(work.path() / "out"), std::vector<std::string>{"a_flashsr.wav"});
}

// A failed folder run removes the output folders it created while they hold
// nothing; a folder that was there before, or one holding an output, stays,
// however the output path reaches it ("..", ".").
TEST(BatchAudioUtilities, AFailedRunRemovesOnlyTheEmptyFoldersItCreated) {
    const TempDir work;
    // Runs against broken fail before writing anything.
    const fs::path broken = work.path() / "broken";  // fails on its only file
    fs::create_directories(broken);
    std::ofstream(broken / "b.wav") << "RIFF but not really";
    const fs::path late = work.path() / "late";  // fails after writing a.wav
    write_tone(late / "a.wav", 16000, 1, 0.01);
    std::ofstream(late / "b.wav") << "RIFF but not really";
    fs::create_directories(work.path() / "existing");
    const struct {
        fs::path input;
        fs::path output;
    } runs[] = {
        {broken, work.path() / "new"},
        {broken, work.path() / "deep" / "er" / "est"},
        {broken, work.path() / "existing"},
        {broken, work.path() / "existing" / "child"},
        {broken, work.path() / "missing" / ".." / "existing"},
        {broken, work.path() / "dot" / "."},
        {broken, work.path() / "up" / ".."},
        {broken, work.path() / "a" / ".." / "b" / "c"},
        {late, work.path() / "written"},
    };
    // Each run fails on b.wav; outputs reaching existing through ".." or "." name the same folder
    // and must not remove it.
    for (const auto& run : runs) {
        const std::string error =
            error_of([&] { super_resolve_audio_directory(run.input, run.output, "flashsr", options()); });
        EXPECT_NE(error.find("(failed on "), std::string::npos) << run.output << ": " << error;
    }
    // Of all the folders the runs made, none is left except written, which holds late's output;
    // existing was there before and stays, empty.
    EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"broken", "existing", "late", "written"}));
    EXPECT_EQ(names_in(work.path() / "existing"), std::vector<std::string>{});
    EXPECT_EQ(names_in(work.path() / "written"), std::vector<std::string>{"a_flashsr.wav"});
}

// Another program acting while korvel_audio runs, at a step of the output's
// writing: between the check made before the model and the commit,
// something appears at OUTPUT, another file takes the place of the existing
// output, a folder the run made is replaced, or the file system cannot rename
// without replacing. What the check found decides the commit: nothing that
// appeared, and no other file than the one checked, is replaced, no output
// lands outside the folders checked and made, and no temporary file is left.
TEST(BatchAudioUtilities, WhatChangesDuringTheRunIsNeverReplaced) {
    using spec::OutputStep;
    // Writes text at path, creating or truncating the file.
    const auto put = [](const fs::path& path, const char* text) { std::ofstream(path) << text; };
    // True when the file holds exactly what the other program wrote.
    const auto theirs = [](const fs::path& path) { return engine::test::read_file_bytes(path) == "theirs"; };
    const std::string exists = "audio utility output already exists: ";
    const std::string swapped = " was replaced by something else as it was made";
    const struct {
        const char* name;
        std::string input;   // relative to the work folder
        std::string output;  // likewise
        bool output_exists;  // as "old"
        // The step of the output's writing at which act runs.
        OutputStep step;
        std::string step_name;  // the name to act at (empty: the first reached)
        std::function<void(const fs::path& work)> act;
        std::string error;  // empty: written; else korvel_audio's message, "@" standing for the work folder
        // Checked after the run: what the other program left must still be there.
        std::function<bool(const fs::path& work)> after;
        // When not 0, the error the rename without replacing answers with at the renaming step, as
        // on a file system that lacks it; 0 leaves the rename as it is.
        int renaming_answer = 0;
        bool as_root = false;  // acts as another user would, which needs root
    } rows[] = {
        {"a file appears at OUTPUT", "in/a.wav", "out/o.wav", false, OutputStep::judging_target, "",
         [&](const fs::path& w) { put(w / "out/o.wav", "theirs"); }, exists + "@/out/o.wav",
         [&](const fs::path& w) { return theirs(w / "out/o.wav"); }},
        {"another file takes the existing output's place", "in/a.wav", "out/o.wav", true, OutputStep::judging_target,
         "",
         [&](const fs::path& w) {
             // Renaming a new file over the name puts a different file there than the one checked,
             // so the commit must refuse though the name is the same.
             put(w / "out/o.new", "theirs");
             fs::rename(w / "out/o.new", w / "out/o.wav");
         },
         "audio utility output was replaced during the run: @/out/o.wav",
         [&](const fs::path& w) { return theirs(w / "out/o.wav"); }},
        {"the existing output removed and another file written at its name", "in/a.wav", "out/o.wav", true,
         OutputStep::judging_target, "",
         [&](const fs::path& w) {
             // Removing and writing anew also puts a different file at the name, refused the same
             // way.
             fs::remove(w / "out/o.wav");
             put(w / "out/o.wav", "theirs");
         },
         "audio utility output was replaced during the run: @/out/o.wav",
         [&](const fs::path& w) { return theirs(w / "out/o.wav"); }},
        {"a FIFO renamed onto the existing output at the exchange", "in/a.wav", "out/o.wav", true,
         OutputStep::exchanging, "",
         [](const fs::path& w) {
             // At the exchange a FIFO takes the existing output's place; the run reports a
             // replacement and the FIFO stays.
             ASSERT_EQ(::mkfifo((w / "out/fifo").c_str(), 0600), 0);
             fs::rename(w / "out/fifo", w / "out/o.wav");
         },
         "audio utility output was replaced during the run: @/out/o.wav",
         [](const fs::path& w) { return fs::is_fifo(w / "out/o.wav"); }},
        {"the existing output rewritten in place is still the file checked", "in/a.wav", "out/o.wav", true,
         OutputStep::judging_target, "", [&](const fs::path& w) { put(w / "out/o.wav", "rewritten"); }, "",
         [](const fs::path&) { return true; }},
        {"an unchanged existing output is replaced", "in/a.wav", "out/o.wav", true, OutputStep::judging_target, "",
         [](const fs::path&) {}, "", [](const fs::path&) { return true; }},
        {"folder form: a file appears at an output", "in", "out", false, OutputStep::judging_target, "a_rnnoise.wav",
         [&](const fs::path& w) { put(w / "out/a_rnnoise.wav", "theirs"); },
         exists + "@/out/a_rnnoise.wav (failed on @/in/a.wav; nothing written before it)",
         [&](const fs::path& w) { return theirs(w / "out/a_rnnoise.wav"); }},
        {"a folder still to be made appears with the output in it", "in/a.wav", "new/sub/o.wav", false,
         OutputStep::folder_made, "new",
         [&](const fs::path& w) {
             // The folders the run was about to make appear, made by someone else, with a file
             // already at OUTPUT.
             fs::create_directories(w / "new/sub");
             put(w / "new/sub/o.wav", "theirs");
         },
         exists + "@/new/sub/o.wav", [&](const fs::path& w) { return theirs(w / "new/sub/o.wav"); }},
        {"the folder made is replaced by a link", "in/a.wav", "new/o.wav", false, OutputStep::folder_made, "new",
         [](const fs::path& w) {
             // The folder just made moves aside and a link to other takes its name; the run must
             // not write through it, and the moved folder stays empty.
             fs::rename(w / "new", w / "new.made");
             fs::create_directory_symlink(w / "other", w / "new");
         },
         "audio utility output directory cannot be created: @/new" + swapped,
         [](const fs::path& w) { return fs::is_symlink(w / "new") && fs::is_empty(w / "new.made"); }},
        {"the folder made is replaced by another user's folder, which is never removed", "in/a.wav", "new/o.wav", false,
         OutputStep::folder_made, "new",
         [](const fs::path& w) {
             fs::rename(w / "new", w / "new.made");
             fs::create_directory(w / "new");
             // Hands the replacement folder to uid 65534; the after check shows it kept that owner
             // and stayed empty, so the run did not remove it.
             ASSERT_EQ(::chown((w / "new").c_str(), 65534, 65534), 0);
         },
         "audio utility output directory cannot be created: @/new" + swapped,
         [](const fs::path& w) {
             struct stat info {};
             return ::stat((w / "new").c_str(), &info) == 0 && info.st_uid == 65534 && fs::is_empty(w / "new");
         },
         0, true},
        {"a link put at a folder still to be made is not followed", "in/a.wav", "new/nf/x/o.wav", false,
         OutputStep::folder_made, "new",
         [](const fs::path& w) { fs::create_directory_symlink(w / "other", w / "new/nf"); },
         "audio utility output directory cannot be created: @/new/nf is a symbolic link",
         [](const fs::path& w) { return fs::is_symlink(w / "new/nf"); }},
        {"a folder made further down is replaced by a link: nothing is made in its target", "in/a.wav", "new/a/b/o.wav",
         false, OutputStep::folder_made, "a",
         [](const fs::path& w) {
             // The second folder made, a, is swapped for a link after it was made; other must gain
             // nothing, which is checked after every row.
             fs::rename(w / "new/a", w / "new/a.made");
             fs::create_directory_symlink(w / "other", w / "new/a");
         },
         "audio utility output directory cannot be created: @/new/a" + swapped,
         [](const fs::path& w) { return fs::is_symlink(w / "new/a") && fs::is_empty(w / "new/a.made"); }},
        {"no RENAME_NOREPLACE: a FIFO placed at OUTPUT stays", "in/a.wav", "out/o.wav", false, OutputStep::renaming, "",
         [](const fs::path& w) { ASSERT_EQ(::mkfifo((w / "out/o.wav").c_str(), 0600), 0); }, exists + "@/out/o.wav",
         [](const fs::path& w) { return fs::is_fifo(w / "out/o.wav"); }, EINVAL},
        {"no RENAME_NOREPLACE: a file placed at OUTPUT stays", "in/a.wav", "out/o.wav", false, OutputStep::renaming, "",
         [&](const fs::path& w) { put(w / "out/o.wav", "theirs"); }, exists + "@/out/o.wav",
         [&](const fs::path& w) { return theirs(w / "out/o.wav"); }, ENOSYS},
        {"no RENAME_NOREPLACE and nothing placed: written", "in/a.wav", "out/o.wav", false, OutputStep::renaming, "",
         [](const fs::path&) {}, "", [](const fs::path&) { return true; }, EINVAL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows that chown to another user run only as root.
        if (row.as_root && ::geteuid() != 0) continue;
        const TempDir work;
        const fs::path& w = work.path();
        // Each row gets a fresh work folder with a.wav in, an empty out, and other/o.wav as a link
        // target whose contents must never change.
        write_tone(w / "in/a.wav", 16000, 1, 0.01);
        const std::string input_bytes = engine::test::read_file_bytes(w / "in/a.wav");
        fs::create_directories(w / "out");
        fs::create_directories(w / "other");
        put(w / "other/o.wav", "not the run's");
        // Rows with output_exists start with "old" at the output, so the run must replace a
        // checked existing file.
        if (row.output_exists) put(w / row.output, "old");
        std::ostringstream out, err;
        int status = -1;
        {
            // The actor is scoped to this one run; acted() below confirms the step was reached and
            // act ran, so a row cannot pass by never getting there.
            const engine::test::OutputStepActor actor(
                row.step, [&](int, const std::string&) { row.act(w); }, row.step_name, row.renaming_answer);
            status =
                run_audio_utility_command({"denoise", "rnnoise", (w / row.input).string(), (w / row.output).string(),
                                           "--assets", assets_root().string(), "--threads", "1"},
                                          out, err);
            EXPECT_TRUE(actor.acted());
        }
        if (row.error.empty()) {
            EXPECT_EQ(status, 0) << err.str();
            if (status == 0) {
                // rnnoise writes 48000 Hz output from the 16000 Hz input.
                EXPECT_EQ(audio::read_wav_file(w / row.output).sample_rate, 48000);
            }
        } else {
            EXPECT_EQ(status, 1);
            // "@": the work folder, as the run names its paths.
            std::string expected = row.error;
            // Replaces each @ with the work folder, as the run prints full paths.
            for (std::size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, w.string());
            EXPECT_EQ(err.str(), "korvel_audio: " + expected + "\n");
        }
        EXPECT_TRUE(row.after(w));
        // The input and what the link's target holds are as they were, and
        // no temporary file is anywhere.
        EXPECT_EQ(engine::test::read_file_bytes(w / "in/a.wav"), input_bytes);
        EXPECT_EQ(names_in(w / "other"), std::vector<std::string>{"o.wav"});
        EXPECT_EQ(engine::test::read_file_bytes(w / "other/o.wav"), "not the run's");
        // Any entry under work whose name holds ".tmp-" would be a temporary file left behind.
        for (auto it = fs::recursive_directory_iterator(w); it != fs::recursive_directory_iterator(); ++it)
            EXPECT_EQ(it->path().filename().string().find(".tmp-"), std::string::npos) << it->path();
    }
}

// korvel_audio run in a child process that first calls `prepare` (limits,
// user): its exit status and what it printed on standard error.
struct ChildRun {
    // Exit status of the child, or -1 when the pipe could not be made, the fork failed, or the
    // child did not exit normally.
    int status = -1;
    // All the text the command wrote to its error stream.
    std::string err;
};
// Forks; the child runs prepare, then the command with string streams, writes the error text into
// the pipe and leaves with _exit, which skips the static destructors and exit handlers a normal
// exit would run a second time.
ChildRun run_in_child(const std::function<void()>& prepare, const std::vector<std::string>& args) {
    int channel[2];
    if (::pipe(channel) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        prepare();
        std::ostringstream out, err;
        const int status = run_audio_utility_command(args, out, err);
        const std::string text = err.str();
        // Exit code 99 marks a failed write of the error text.
        if (::write(channel[1], text.data(), text.size()) < 0) ::_exit(99);
        ::_exit(status);
    }
    ::close(channel[1]);
    ChildRun run;
    char buffer[512];
    // Reads until end of file, which comes only when every write end is closed; the parent closed
    // its own above, so the child's exit ends the loop.
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof(buffer))) > 0;) run.err.append(buffer, got);
    ::close(channel[0]);
    int status = 0;
    // Only a normal exit gives a status; a signal, or a failed fork, leaves -1.
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// Under a low limit on open files: a run fits in what it needs, whatever it
// has open already: one that makes no folder in a few files, one that makes
// a few folders in a few more, and a soft limit is raised toward the hard one
// for a deep folder, also when descriptors it inherited lie above the soft
// limit and /proc is hidden. A run the hard limit cannot serve is refused
// before the model loads (here there are no weights at all), naming OUTPUT's
// folder as written and the numbers involved, and nothing is made.
TEST(BatchAudioUtilities, OpenFileLimits) {
    const TempDir work;
    const fs::path& w = work.path();
    write_tone(w / "in" / "a.wav", 16000, 1, 0.01);
    fs::create_directories(w / "out");
    fs::create_directories(w / "many_out");
    fs::create_directories(w / "bare");
    // Forty inputs in many and forty existing outputs in many_out, each holding "old", which no
    // row may change.
    for (int i = 0; i < 40; ++i) {
        write_tone(w / "many" / ("k" + std::to_string(i) + ".wav"), 16000, 1, 0.01);
        std::ofstream(w / "many_out" / ("k" + std::to_string(i) + "_rnnoise.wav")) << "old";
    }
    fs::path deep = w / "deep";
    // deep is work/deep followed by 100 folders d; under deep2 the same tail makes 101 folders to
    // create, deep2 plus the 100.
    for (int i = 0; i < 100; ++i) deep /= "d";
    fs::path sixty = w / "sixty";
    // sixty plus 59 folders s: 60 folders to make.
    for (int i = 0; i < 59; ++i) sixty /= "s";
    const std::string no_assets = (w / "no_assets").string();
    const std::string assets = assets_root().string();
    // /proc hidden, and 146 descriptors inherited at 64 to 209.
    const auto hide_proc_and_inherit = [] {
        // A private mount namespace with tmpfs over /proc, so the child cannot list its
        // descriptors there; exit 96 if any step fails.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            ::_exit(96);
        const int null = ::open("/dev/null", O_RDONLY);
        // Every number from 64 to 209 shares /dev/null, so with the soft limit of 64 set for that
        // row, each lies at or above it.
        for (int fd = 64; fd <= 209; ++fd) ::dup2(null, fd);
        ::close(null);
    };
    const struct {
        const char* name;
        // The limits to set; RLIM_INFINITY as hard keeps the inherited hard limit.
        rlim_t soft, hard;
        fs::path input, output;
        std::string assets;
        std::string error;  // empty: written; else the start of the refusal
        // Runs in the child before the limits are set.
        std::function<void()> prepare = nullptr;
        // The row runs only when the test runs as root.
        bool as_root = false;
        std::string counts = "";  // held in the refusal's counts
        // The limits count beyond the files the child has open (leaving a
        // sanitizer room for its own pipes).
        bool beyond_open = false;
    } rows[] = {
        {"no folder to make, hard limit 8 beyond what is open", 8, 8, w / "in" / "a.wav", w / "out" / "o.wav", assets,
         "", nullptr, false, "", true},
        {"folder form, no folder to make, hard limit 8 beyond what is open", 8, 8, w / "in", w / "out", assets, "",
         nullptr, false, "", true},
        {"one folder to make, hard limit 32", 32, 32, w / "in" / "a.wav", w / "new" / "o.wav", assets, ""},
        {"100 folders to make, soft limit 32", 32, RLIM_INFINITY, w / "in" / "a.wav", deep / "o.wav", assets, ""},
        {"60 folders to make, soft limit 64 below inherited descriptors, /proc hidden", 64, RLIM_INFINITY,
         w / "in" / "a.wav", sixty / "o.wav", assets, "", hide_proc_and_inherit, true},
        {"100 folders to make, hard limit 64", 64, 64, w / "in" / "a.wav",
         w / "deep2" / deep.lexically_relative(w / "deep") / "o.wav", no_assets,
         "audio utility output directory cannot be created: " +
             (w / "deep2" / deep.lexically_relative(w / "deep")).string() + ": making its 101 missing folders needs "},
        {"a bare name in the working folder, hard limit 2 beyond what is open", 2, 2, w / "in" / "a.wav", "o.wav",
         no_assets, "audio utility output directory cannot be written into: .: the run needs ",
         [&] {
             // Exit 95 if the child cannot move into bare, where OUTPUT o.wav is a bare name.
             if (::chdir((w / "bare").c_str()) != 0) ::_exit(95);
         },
         false, "", true},
        {"folder form, 40 existing outputs held, hard limit 32", 32, 32, w / "many", w / "many_out", no_assets,
         "audio utility output directory cannot be written into: " + (w / "many_out").string() + ": the run needs ",
         nullptr, false, "(40 existing outputs held open, "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.as_root && ::geteuid() != 0) continue;
        const ChildRun run = run_in_child(
            [&] {
                // prepare runs before the limits, so descriptors it opens count in open for
                // beyond_open rows.
                if (row.prepare) row.prepare();
                rlim_t open = 0;
                // Counts the open descriptors from 0 to 1023, only for beyond_open rows; other
                // rows keep open at 0, so their limits are absolute.
                for (int fd = 0; row.beyond_open && fd < 1024; ++fd) open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
                rlimit limit{};
                ::getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = open + row.soft;
                // An infinite hard row leaves the inherited hard limit, so the run may raise its
                // soft limit toward it.
                if (row.hard != RLIM_INFINITY) limit.rlim_max = open + row.hard;
                // Exit 98 if the system refuses the limits.
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(98);
            },
            {"denoise", "rnnoise", row.input.string(), row.output.string(), "--assets", row.assets, "--threads", "1"});
        if (row.error.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            // A folder input writes a_rnnoise.wav inside OUTPUT; a file input writes OUTPUT
            // itself.
            const fs::path written = fs::is_directory(row.input) ? row.output / "a_rnnoise.wav" : row.output;
            if (run.status == 0) {
                EXPECT_EQ(audio::read_wav_file(written).sample_rate, 48000);
            }
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err.rfind("korvel_audio: " + row.error, 0), 0u) << run.err;
            // For absolute limits the refusal quotes the hard limit and ")", e.g. "(64)\n"; with
            // beyond_open the number depends on what was open, so only the phrase is matched.
            const std::string allowed = row.beyond_open ? "" : std::to_string(row.hard) + ")\n";
            EXPECT_NE(run.err.find("more than the system allows (" + allowed), std::string::npos) << run.err;
            // counts defaults to empty, which find matches at position 0, so rows without counts
            // pass.
            EXPECT_NE(run.err.find(row.counts), std::string::npos) << run.err;
        }
    }
    // The refused deep2 run made none of its 101 folders.
    EXPECT_FALSE(fs::exists(w / "deep2"));
    // Holding the existing outputs open left each one unchanged.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(engine::test::read_file_bytes(w / "many_out" / ("k" + std::to_string(i) + "_rnnoise.wav")), "old");
}

// A folder the user may not write into is refused before the model loads
// (here there are no weights at all), in file and folder form and for a
// folder the run would make there, and nothing is made.
TEST(BatchAudioUtilities, AnOutputFolderThatCannotBeWrittenIsRefusedBeforeTheModel) {
    const TempDir work;
    const fs::path& w = work.path();
    write_tone(w / "in" / "a.wav", 16000, 1, 0.01);
    fs::create_directories(w / "locked");
    // work and in stay readable and searchable by others, so another user can reach the input.
    fs::permissions(w, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
    fs::permissions(w / "in", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // Not writable by the run's user: root's folder for another user, or a
    // folder without write permission for one who is not root.
    const bool as_root = ::geteuid() == 0;
    // As root, locked is root's and closed to writing by others; otherwise it lacks the owner's
    // write bit.
    fs::permissions(w / "locked", as_root ? fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec
                                          : fs::perms::owner_read | fs::perms::owner_exec);
    const auto become_another_user = [as_root] {
        // As root the child drops to uid and gid 65534, exiting 97 if it cannot; otherwise it runs
        // as itself.
        if (as_root && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) ::_exit(97);
    };
    // The system's text for a permission refusal, which every row's message ends with.
    const std::string denied = std::strerror(EACCES);
    const struct {
        const char* name;
        fs::path input, output;
        std::string error;
    } rows[] = {
        {"file form", w / "in" / "a.wav", w / "locked" / "o.wav",
         "could not open audio utility output: " + (w / "locked" / "o.wav").string() + ": " + denied},
        {"folder form", w / "in", w / "locked",
         "could not open audio utility output: " + (w / "locked" / "a_rnnoise.wav").string() + ": " + denied},
        {"a folder to make there", w / "in" / "a.wav", w / "locked" / "new" / "o.wav",
         "audio utility output directory cannot be created: " + (w / "locked" / "new").string() + ": " + denied},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ChildRun run = run_in_child(
            become_another_user,
            {"denoise", "rnnoise", row.input.string(), row.output.string(), "--assets", (w / "no_assets").string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "korvel_audio: " + row.error + "\n");
    }
    // Restores the owner's rights before listing locked, which must still be empty.
    fs::permissions(w / "locked", fs::perms::owner_all);
    EXPECT_EQ(names_in(w / "locked"), std::vector<std::string>{});
}

// Another user writes where the system lets them, as cp would: into a drop
// folder they may search and write but not read, sticky or not, and into
// folders the run makes under a umask that leaves no read permission. Root's
// file in a sticky folder, which only its owner may replace there, is
// refused before the model loads (here there are no weights at all) and
// stays as it was.
TEST(BatchAudioUtilities, WritesWhereTheSystemLetsAnotherUserWrite) {
    // Each row changes user in the child, which only root can do.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const TempDir work;
    const fs::path& w = work.path();
    write_tone(w / "in" / "a.wav", 16000, 1, 0.01);
    // Makes a folder under work and sets its mode with chmod, which the umask does not narrow.
    const auto folder = [&](const char* name, mode_t mode) {
        fs::create_directories(w / name);
        ::chmod((w / name).c_str(), mode);
        return w / name;
    };
    // The other user must be able to read work, the input and the shared weights.
    for (const fs::path& readable : {w, w / "in", assets_root()}) ::chmod(readable.c_str(), 0755);
    // 0733 lets others write and search drop but not list it; the leading 1 adds the sticky bit.
    const fs::path drop = folder("drop", 0733), sticky_drop = folder("sticky_drop", 01733);
    const fs::path open = folder("open", 0777), sticky = folder("sticky", 01777);
    // Root's file in a sticky folder that anyone may write: another user may not replace it there.
    std::ofstream(sticky / "o.wav") << "root's";
    const struct {
        const char* name;
        mode_t mask;
        fs::path input, output, written;
        std::string error;  // empty: written
    } rows[] = {
        {"file form into a drop folder", 022, w / "in" / "a.wav", drop / "o.wav", drop / "o.wav", ""},
        {"folder form into a sticky drop folder", 022, w / "in", sticky_drop, sticky_drop / "a_rnnoise.wav", ""},
        {"folders made under umask 0477", 0477, w / "in" / "a.wav", open / "new" / "sub" / "o.wav",
         open / "new" / "sub" / "o.wav", ""},
        {"root's file in a sticky folder",
         022,
         w / "in" / "a.wav",
         sticky / "o.wav",
         {},
         "audio utility output cannot be replaced: " + (sticky / "o.wav").string() +
             ": Operation not permitted (another user's file in a sticky folder)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ChildRun run = run_in_child(
            [&] {
                ::umask(row.mask);
                // The umask is set before the change of user, so it holds for the folders the run
                // makes; 0777 & ~0477 is 0300, leaving only write and search, so the run must make
                // folders it cannot list.
                if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(97);
            },
            {"denoise", "rnnoise", row.input.string(), row.output.string(), "--assets",
             (row.error.empty() ? assets_root() : w / "no_assets").string(), "--threads", "1"});
        if (row.error.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            if (run.status == 0) {
                EXPECT_EQ(audio::read_wav_file(row.written).sample_rate, 48000);
            }
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "korvel_audio: " + row.error + "\n");
        }
    }
    // Root's file kept its bytes and nothing appeared beside it.
    EXPECT_EQ(engine::test::read_file_bytes(sticky / "o.wav"), "root's");
    EXPECT_EQ(names_in(sticky), std::vector<std::string>{"o.wav"});
}

TEST(BatchAudioUtilities, CommandLineHelpAndMistakes) {
    std::ostringstream out, err;
    EXPECT_EQ(run_audio_utility_command({"denoise", "--help"}, out, err), 0);
    // --help after a command prints the whole usage to standard output and exits 0.
    EXPECT_EQ(out.str(), audio_utility_command_usage());
    // The help names every utility's weights file (wrapped lines joined).
    for (const char* line : {"  deepfilternet2: deepfilternet2/deepfilternet2.safetensors (safetensors)\n",
                             "  gtcrn: gtcrn/gtcrn_streaming.safetensors (safetensors)\n",
                             "  gtcrn_vctk: gtcrn/gtcrn_vctk.safetensors (safetensors)\n",
                             "  rnnoise: rnnoise/rnnoise10Gb_15.safetensors (safetensors)\n",
                             "  flashsr: flashsr/flashsr.safetensors (safetensors)\n"}) {
        EXPECT_NE(out.str().find(line), std::string::npos) << line;
    }
    std::istringstream lines(out.str());
    // Every help line fits in 79 columns.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
    std::ostringstream version, unused;
    EXPECT_EQ(run_audio_utility_command({"--version"}, version, unused), 0);
    EXPECT_EQ(version.str(), "korvel_audio 0.8.1\n");

    // Each mistake is named, exits 2 and writes nothing to the output.
    const std::vector<std::pair<std::vector<std::string>, std::string>> mistakes = {
        {{}, "missing command (denoise or super-resolve)"},
        {{"enhance", "a", "b", "c"}, "unknown command: enhance"},
        {{"denoise", "rnnoise", "in"}, "denoise needs NAME, INPUT and OUTPUT"},
        {{"denoise", "x", "a", "b", "--assets"}, "--assets needs a value"},
        {{"denoise", "rnnoise", "a", "b", "--bogus"}, "unknown option: --bogus (see --help)"},
        {{"denoise", "x", "a", "b"},
         "unknown denoise utility: x (valid: deepfilternet2, rnnoise, zipenhancer, gtcrn, gtcrn_streaming, "
         "gtcrn_dns3, gtcrn_vctk)"},
        {{"denoise", "flashsr", "a", "b"}, "unknown denoise utility: flashsr"},
        {{"super-resolve", "rnnoise", "a", "b"}, "unknown super-resolve utility: rnnoise (valid: flashsr)"},
        {{"denoise", "rnnoise", "a", "b", "--threads", "0"}, "--threads needs a number from 1 to 4096: 0"},
        {{"denoise", "rnnoise", "a", "b", "--threads", "4097"}, "--threads needs a number from 1 to 4096: 4097"},
        {{"denoise", "rnnoise", "a", "b", "--threads", "+4"}, "--threads needs a number from 1 to 4096: +4"},
        {{"denoise", "rnnoise", "a", "b", "--threads", "4 "}, "--threads needs a number from 1 to 4096: 4 "},
        {{"denoise", "rnnoise", "a", "b", "--threads", ""}, "--threads needs a number from 1 to 4096: "},
    };
    for (const auto& [args, message] : mistakes) {
        std::ostringstream o, e;
        EXPECT_EQ(run_audio_utility_command(args, o, e), 2) << e.str();
        EXPECT_EQ(e.str().rfind("korvel_audio: " + message, 0), 0u) << e.str();
        EXPECT_TRUE(o.str().empty());
    }
    std::ostringstream o, e;
    // A missing input is a failed run, exit 1, not a usage mistake, and the message names the
    // path.
    EXPECT_EQ(run_audio_utility_command({"super-resolve", "missing.wav", "out.wav", "--assets", assets_root().string()},
                                        o, e),
              1);
    EXPECT_NE(e.str().find("missing.wav"), std::string::npos) << e.str();
}

}  // namespace
}  // namespace engine::enhance
