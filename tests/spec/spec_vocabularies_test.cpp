/*
 * Checks the specification vocabularies against fixed sets: every task name, the absence of the
 * task table's short names, and the capability set returned for each task. Tasks without
 * capabilities, unknown names and wrongly cased names all give an empty set.
 */
#include "spec/spec_vocabularies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::spec {
namespace {

TEST(SpecVocabularies, TaskNamesAreTheSpecNamesOfTheTaskTable) {
    const std::vector<std::string> expected = {
        "vad", "asr", "diar",  "sep",    "music",   "sfx", "edit", "audio_generation", "tts", "clone",
        "vc",  "s2s", "align", "design", "speaker", "svc", "midi"};
    EXPECT_EQ(spec_task_names(), SpecNameSet(expected.begin(), expected.end()));
    // Short names of the task table are not specification names.
    for (const char* short_name : {"gen", "clon", "vdes", "spk"}) {
        EXPECT_EQ(spec_task_names().count(short_name), 0u) << short_name;
    }
}

TEST(SpecVocabularies, CapabilitiesBelongToTheirTask) {
    EXPECT_EQ(task_capability_names("asr"),
              (SpecNameSet{"word_timestamps", "segments", "speaker_turns", "vad_chunking", "partial_results"}));
    EXPECT_EQ(task_capability_names("design"), SpecNameSet{"voice_design"});
    // Lookup is case-sensitive. "ASR" gives nothing while "asr" has five capabilities, and a short
    // table name such as "gen" is not accepted.
    for (const char* task : {"audio_generation", "speaker", "gen", "ASR"}) {
        EXPECT_TRUE(task_capability_names(task).empty()) << task;
    }
}

}  // namespace
}  // namespace engine::spec
