#include "models/qwen3_asr/qwen3_aligner_timestamps.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "models/qwen3_asr/qwen3_asr_test_assets.h"
#include "support/error_text.h"
#include "support/qwen3_asr_test_package.h"
#include "support/temp_dir.h"
#include "tokenizers/llama_bpe_tokenizer.h"

namespace engine::models::qwen3_asr {
namespace {

using Values = std::vector<std::int64_t>;
using Ids = std::vector<std::int32_t>;
using Words = std::vector<std::string>;

TEST(Qwen3AlignerRepair, KeepsTheLongestChainAndMendsTheRest) {
    const struct {
        Values in;
        Values out;
    } cases[] = {
        {{}, {}},
        {{7}, {7}},
        {{0, 0, 3, 9, 9}, {0, 0, 3, 9, 9}},
        {{5, 3, 6}, {5, 5, 6}},
        {{10, 0, 0, 0, 50}, {0, 0, 0, 0, 50}},
        {{0, 90, 91, 92, 10, 20, 30, 40}, {0, 2, 5, 7, 10, 20, 30, 40}},
        {{0, 90, 91, 92, 10, 20}, {0, 90, 91, 92, 92, 92}},
        {{0, 50, 60, 10, 20, 30}, {0, 0, 10, 10, 20, 30}},  // two-entry run: each takes the nearer side
        {{9, 8, 7, 1, 2, 3}, {1, 1, 1, 1, 2, 3}},           // three-entry run with only a right side
    };
    for (const auto& c : cases) EXPECT_EQ(repair_monotonic(c.in), c.out);
}

Qwen3ASRAssets assets_with_segment(std::int64_t segment_ms) {
    Qwen3ASRAssets assets{spec::AssetRegistry(std::filesystem::temp_directory_path()), {}, nullptr};
    assets.config.timestamp_segment_time = segment_ms;
    return assets;
}

struct Span {
    std::int64_t start;
    std::int64_t end;
    bool operator==(const Span& other) const { return start == other.start && end == other.end; }
};

std::ostream& operator<<(std::ostream& out, const Span& span) {
    return out << "[" << span.start << ", " << span.end << ")";
}

std::vector<Span> spans(const Ids& ids, std::int64_t audio_frames, bool clamp, std::int64_t segment_ms = 80,
                        std::int32_t rate = 16000) {
    Words words(ids.size() / 2);
    for (std::size_t k = 0; k < words.size(); ++k) words[k] = "w" + std::to_string(k);
    std::vector<Span> out;
    const auto timings =
        timestamps_to_word_timings(assets_with_segment(segment_ms), words, ids, rate, audio_frames, clamp);
    for (std::size_t k = 0; k < timings.size(); ++k) {
        EXPECT_EQ(timings[k].word, words[k]);
        EXPECT_EQ(timings[k].score, 0.0f);
        out.push_back({timings[k].start, timings[k].end});
    }
    return out;
}

// 80 ms classes at 16 kHz: 1280 samples per class, and also the shortest word.
TEST(Qwen3AlignerTimings, ScalesRepairsAndKeepsWordsNonEmpty) {
    const struct {
        Ids ids;
        std::vector<Span> expected;
    } cases[] = {
        {{0, 1, 2, 3}, {{0, 1280}, {2560, 3840}}},
        {{2, 2}, {{2560, 3840}}},                             // equal ids: the shortest word
        {{2, 2, 2, 3}, {{2560, 3840}, {3840, 3840 + 1280}}},  // the next start never moves back
        {{4, 4, 5, 6}, {{5120, 6400}, {6400, 7680}}},
        {{10, 5, 11, 12}, {{12800, 12800 + 1280}, {14080, 15360}}},  // 5 is off the chain and takes 10
        {{1, 3, 2, 4}, {{1280, 3840}, {3840, 5120}}},                // the 2 takes the 3 before it
    };
    for (const auto& c : cases) EXPECT_EQ(spans(c.ids, 0, false), c.expected);
    // 10 ms classes at 1 kHz: the run 90, 90, 90 is interpolated to 12, 15,
    // 17 ms, so the first word (10, 10) is cut short by the next start, 12.
    EXPECT_EQ(spans({1, 1, 9, 9, 9, 2, 3, 4, 5, 6}, 0, false, 10, 1000),
              (std::vector<Span>{{10, 12}, {12, 15}, {17, 20}, {30, 40}, {50, 60}}));
    // Half samples round away from zero (1 ms at 500 Hz).
    EXPECT_EQ(spans({1, 3}, 0, false, 1, 500), (std::vector<Span>{{1, 2}}));
}

TEST(Qwen3AlignerTimings, ClampKeepsEveryWordInsideTheAudio) {
    // All far past 100 samples: the last word ends at 100, the second at 99,
    // the first at 98, each starting a sample before its end.
    EXPECT_EQ(spans({50, 60, 70, 80, 90, 100}, 100, true), (std::vector<Span>{{97, 98}, {98, 99}, {99, 100}}));
    // Without the clamp (or with no audio length) times past the audio remain.
    EXPECT_EQ(spans({50, 60}, 100, false), (std::vector<Span>{{64000, 76800}}));
    EXPECT_EQ(spans({50, 60}, 0, true), (std::vector<Span>{{64000, 76800}}));
    // Inside the audio the clamp changes nothing.
    EXPECT_EQ(spans({0, 1, 2, 3}, 16000, true), spans({0, 1, 2, 3}, 16000, false));
}

TEST(Qwen3AlignerTimings, RefusesBadInput) {
    const Qwen3ASRAssets assets = assets_with_segment(80);
    const Words one{"w"};
    const auto run = [&](const Qwen3ASRAssets& a, const Ids& ids, std::int32_t rate) {
        return test::error_of([&] { timestamps_to_word_timings(a, one, ids, rate, 0, false); });
    };
    EXPECT_EQ(run(assets, {1}, 16000), "Qwen3 forced aligner timestamp prediction count mismatch");
    EXPECT_EQ(run(assets_with_segment(0), {1, 2}, 16000),
              "Qwen3 forced aligner model is missing timestamp_segment_time");
    EXPECT_EQ(run(assets, {1, 2}, 0), "Qwen3 forced aligner sample_rate must be positive");
    EXPECT_EQ(run(assets, {1, -2}, 16000), "Qwen3 forced aligner produced negative timestamp id");
    // A class times the segment length past int64, or a time past any sample
    // position, is an error rather than a wrapped or undefined time.
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(run(assets_with_segment(std::int64_t{1} << 40), {big, big}, 16000),
              "Qwen3 forced aligner timestamp is too large for a sample position");
    EXPECT_EQ(run(assets_with_segment(std::int64_t{1} << 60), {1, 1}, 16000),
              "Qwen3 forced aligner timestamp is too large for a sample position");
    EXPECT_EQ(run(assets_with_segment(std::numeric_limits<std::int64_t>::max()), {0, 0}, 16000),
              "Qwen3 forced aligner timestamp is too large for a sample position");
}

class Qwen3AlignerPromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::Qwen3ASRTestPackageOptions options;
        options.model_type = "qwen3_forced_aligner";
        options.family = "qwen3_forced_aligner";
        options.encoder_layers = 1;
        test::write_qwen3_asr_test_package(dir_.path(), options);
    }
    AlignerPromptBuilder builder() const {
        auto assets = test_assets(dir_.path());
        return AlignerPromptBuilder(assets, Qwen3ASRTextTokenizer(assets));
    }
    test::TempDir dir_;
};

TEST_F(Qwen3AlignerPromptTest, PlacesTwoTimestampsAfterEveryWord) {
    const auto assets = test_assets(dir_.path());
    const Qwen3ASRTextTokenizer tokenizer(assets);
    const AlignerPrompt prompt = AlignerPromptBuilder(assets, tokenizer).build("Hi, you!", "English", 3);
    EXPECT_EQ(prompt.words, (Words{"Hi", "you"}));
    EXPECT_EQ(tokenizer.bpe().decode(prompt.token_ids, false),
              "<|audio_start|><|audio_pad|><|audio_pad|><|audio_pad|><|audio_end|>Hi<timestamp><timestamp>"
              "you<timestamp><timestamp>");
    EXPECT_EQ(prompt.audio_positions, (Ids{1, 2, 3}));
    // audio start, 3 pads, audio end, 'H', 'i' → 7, 8; 'y', 'o', 'u' → 12, 13.
    EXPECT_EQ(prompt.timestamp_positions, (Ids{7, 8, 12, 13}));
    EXPECT_EQ(prompt.attention_mask, Ids(prompt.token_ids.size(), 1));
    const ThinkerPrompt thinker = prompt.thinker_prompt();
    EXPECT_EQ(thinker.token_ids, prompt.token_ids);
    EXPECT_EQ(thinker.audio_positions, prompt.audio_positions);

    EXPECT_EQ(test::error_of([&] { builder().build("?!", "English", 3); }),
              "Qwen3 forced aligner requires non-empty normalized text");
}

// A timestamp id that the words themselves produce breaks the two-per-word
// layout.
TEST_F(Qwen3AlignerPromptTest, RefusesAPromptWithStrayTimestampIds) {
    std::ifstream in(dir_.path() / "config.json");
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    const std::string key = "\"timestamp_token_id\":";
    const std::size_t at = config.find(key) + key.size();
    config.replace(at, config.find_first_of(",}", at) - at, std::to_string('H'));
    std::ofstream(dir_.path() / "config.json") << config;
    EXPECT_EQ(test::error_of([&] { builder().build("Hi", "English", 1); }),
              "Qwen3 forced aligner timestamp placeholder count mismatch");
}

}  // namespace
}  // namespace engine::models::qwen3_asr
