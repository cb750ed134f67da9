/*
 * Checks the task table and its lookups: row order, names and spec-name counts, exact-match
 * parsing of short task names and run modes, the mapping from spec names to short names, and the
 * "unknown" name for values outside the table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "runtime/voice_task.h"

namespace engine::runtime {
namespace {

// Row i must hold kind i, so a kind's integer indexes its row.
TEST(VoiceTaskTable, RowsAreInKindOrderWithNulTerminatedNames) {
    std::size_t size = 0;
    const VoiceTaskInfo* rows = voice_task_table(size);
    ASSERT_EQ(size, 14u);
    const char* names[] = {"vad", "asr", "diar",  "sep",  "gen", "tts", "clon",
                           "vc",  "s2s", "align", "vdes", "spk", "svc", "midi"};
    for (std::size_t i = 0; i < size; ++i) {
        EXPECT_EQ(static_cast<std::size_t>(rows[i].kind), i);
        EXPECT_STREQ(rows[i].name.data(), names[i]);
        // Comparing strlen with size proves each stored name ends with a NUL at exactly its size,
        // so data() can be used as a C string.
        EXPECT_EQ(std::strlen(rows[i].name.data()), rows[i].name.size());
        EXPECT_GE(rows[i].spec_name_count, 1u);
        EXPECT_LE(rows[i].spec_name_count, 4u);
        EXPECT_EQ(parse_voice_task_kind(names[i]), rows[i].kind);
        EXPECT_STREQ(voice_task_kind_name(rows[i].kind), names[i]);
    }
}

TEST(VoiceTaskTable, ParseAcceptsOnlyExactShortNames) {
    EXPECT_EQ(parse_voice_task_kind("asr"), VoiceTaskKind::Asr);
    EXPECT_EQ(parse_voice_task_kind("midi"), VoiceTaskKind::Midi);
    // Parsing is case- and whitespace-sensitive and takes only short names; "clone" is a spec
    // name, not a short name, so it throws.
    for (const char* bad : {"ASR", " asr", "", "clone", "as"}) {
        EXPECT_THROW(parse_voice_task_kind(bad), std::runtime_error) << bad;
    }
    try {
        parse_voice_task_kind("music");
        FAIL();
    } catch (const std::runtime_error& e) {
        // The message lists all 14 short names in table order, with "or" before the last.
        EXPECT_STREQ(e.what(),
                     "unsupported task: music (expected vad, asr, diar, sep, gen, tts, clon, vc, s2s, align, vdes, "
                     "spk, svc, or midi)");
    }
}

// Several spec names may share one short name (music, sfx, edit and audio_generation all give
// gen). A short name is not a spec name unless a row lists it, as vad and midi are listed. A miss
// returns a view with null data and size 0.
TEST(VoiceTaskTable, SpecNamesMapToShortNames) {
    const struct {
        const char* spec;
        const char* name;  // null: no row lists it
    } cases[] = {
        {"music", "gen"},   {"sfx", "gen"},     {"edit", "gen"},   {"audio_generation", "gen"},
        {"design", "vdes"}, {"speaker", "spk"}, {"clone", "clon"}, {"vad", "vad"},
        {"midi", "midi"},   {"clon", nullptr},  {"gen", nullptr},  {"spk", nullptr},
        {"", nullptr},      {"Music", nullptr},
    };
    for (const auto& c : cases) {
        std::string_view found = task_name_for_spec_name(c.spec);
        if (c.name == nullptr) {
            EXPECT_EQ(found.data(), nullptr) << c.spec;
            EXPECT_EQ(found.size(), 0u);
            EXPECT_FALSE(is_task_spec_name(c.spec));
        } else {
            EXPECT_EQ(found, c.name) << c.spec;
            EXPECT_TRUE(is_task_spec_name(c.spec));
        }
    }
}

TEST(VoiceTaskTable, UnknownValuesAndRunModes) {
    // Kinds past the last row (14) or negative give "unknown".
    EXPECT_STREQ(voice_task_kind_name(static_cast<VoiceTaskKind>(14)), "unknown");
    EXPECT_STREQ(voice_task_kind_name(static_cast<VoiceTaskKind>(-1)), "unknown");
    EXPECT_EQ(parse_run_mode("offline"), RunMode::Offline);
    EXPECT_EQ(parse_run_mode("streaming"), RunMode::Streaming);
    EXPECT_STREQ(run_mode_name(RunMode::Offline), "offline");
    EXPECT_STREQ(run_mode_name(RunMode::Streaming), "streaming");
    // Run modes follow the same rule: an unlisted value (2) names as "unknown", and parsing is
    // exact and case-sensitive.
    EXPECT_STREQ(run_mode_name(static_cast<RunMode>(2)), "unknown");
    try {
        parse_run_mode("Offline");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unsupported run mode: Offline");
    }
    EXPECT_THROW(parse_run_mode(""), std::runtime_error);
}

}  // namespace
}  // namespace engine::runtime
