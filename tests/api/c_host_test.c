/* A C99 host compiled against the public header, linked with the shared library. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "korvel.h"

/* Counted by CHECK and expect_failure so every check runs before main reports; its address also
   serves as a non-null placeholder handle further down. */
static int failures = 0;

/* The do-while(0) wrapper lets CHECK stand as one statement after an if or else; a failed check is
   logged and counted rather than aborting. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* A call's status and the last error it left. */
static void expect_failure(int status, int expected, const char* message, int line) {
    /* Both the status and the calling thread's last error text must match; the error is read again
       for the report, which is valid because fprintf calls no library function. */
    if (status != expected || strcmp(korvel_last_error(), message) != 0) {
        fprintf(stderr, "%s:%d: expected %d \"%s\", got %d \"%s\"\n", __FILE__, line, expected, message, status,
                korvel_last_error());
        ++failures;
    }
}
/* The macro passes the caller's __LINE__, so a report points at the failing check rather than
   inside the helper. */
#define EXPECT_FAILURE(call, expected, message) expect_failure((call), (expected), (message), __LINE__)

static void check_versions_and_status_texts(void) {
    /* Indexed by status code, so the order must follow the numeric codes: 1 is "invalid argument",
       3 "load failed", 6 "index out of range", as the later numeric checks rely on. */
    static const char* texts[] = {"ok",
                                  "invalid argument",
                                  "unsupported family",
                                  "load failed",
                                  "runtime error",
                                  "out of memory",
                                  "index out of range",
                                  "not available"};
    int i;
    CHECK(korvel_abi_version() == 512);
    CHECK(strcmp(korvel_build_version(), "0.8.1") == 0);
    /* Codes 0 to 7 each have a text; -1 and 8 on both sides of that range fall back to the same
       unknown text. */
    for (i = 0; i < 8; ++i) CHECK(strcmp(korvel_status_string(i), texts[i]) == 0);
    CHECK(strcmp(korvel_status_string(-1), "unknown status") == 0);
    CHECK(strcmp(korvel_status_string(8), "unknown status") == 0);
}

static void check_task_table(void) {
    /* Listed in the index order korvel_task_name is expected to return, 14 entries matching
       korvel_task_count. */
    static const char* names[] = {"vad", "asr", "diar",  "sep",  "gen", "tts", "clon",
                                  "vc",  "s2s", "align", "vdes", "spk", "svc", "midi"};
    /* Spec names map onto the short task names; several map to "gen", while "asr" and "midi" are
       both spec and task names. */
    static const char* spec_map[][2] = {
        {"music", "gen"},  {"sfx", "gen"},     {"edit", "gen"},    {"audio_generation", "gen"},
        {"clone", "clon"}, {"design", "vdes"}, {"speaker", "spk"}, {"asr", "asr"},
        {"midi", "midi"}};
    size_t i;
    CHECK(korvel_task_count() == 14);
    for (i = 0; i < 14; ++i) CHECK(korvel_task_name(i) != NULL && strcmp(korvel_task_name(i), names[i]) == 0);
    CHECK(korvel_task_name(14) == NULL);
    /* (size_t)-1 is the largest index, checking that a huge index is refused rather than wrapping
       around. */
    CHECK(korvel_task_name((size_t)-1) == NULL);
    for (i = 0; i < sizeof spec_map / sizeof spec_map[0]; ++i) {
        const char* found = korvel_task_from_spec_name(spec_map[i][0]);
        CHECK(found != NULL && strcmp(found, spec_map[i][1]) == 0);
    }
    /* Short names that are not also spec names give NULL, the lookup is case-sensitive ("Music"),
       and empty or null input gives NULL. */
    CHECK(korvel_task_from_spec_name("gen") == NULL);
    CHECK(korvel_task_from_spec_name("clon") == NULL);
    CHECK(korvel_task_from_spec_name("Music") == NULL);
    CHECK(korvel_task_from_spec_name("") == NULL);
    CHECK(korvel_task_from_spec_name(NULL) == NULL);
}

/* Runs on a second thread; the copy is taken before that thread makes any failing call, so it
   shows the error a fresh thread starts with. */
static void* read_last_error(void* arg) {
    strncpy((char*)arg, korvel_last_error(), 63);
    /* Fails on this thread only, so check_last_error can show the main thread's error was not
       overwritten. */
    EXPECT_FAILURE(korvel_request_set_option(NULL, "k", "v"), 1, "request, key and value must be non-null");
    return NULL;
}

static void check_last_error(void) {
    /* The initializer zero-fills the rest of the buffer, so byte 63 stays the terminator when
       strncpy copies at most 63 bytes. */
    char seen[64] = "not run";
    pthread_t thread;
    korvel_request* request = korvel_request_create();
    CHECK(request != NULL);

    EXPECT_FAILURE(korvel_request_set_text(request, NULL, NULL), 1, "request and text must be non-null");
    /* Unguarded queries leave the last error as it was. */
    CHECK(korvel_task_count() == 14);
    /* Null-handle queries like these return 0 without touching the last error, which still holds
       the set_text failure below. */
    CHECK(korvel_result_segment_count(NULL) == 0);
    CHECK(strcmp(korvel_last_error(), "request and text must be non-null") == 0);

    /* Another thread starts with an empty last error, and its failures stay its own. */
    CHECK(pthread_create(&thread, NULL, read_last_error, seen) == 0);
    /* Joining before reading seen ensures the other thread's copy has finished. */
    CHECK(pthread_join(thread, NULL) == 0);
    CHECK(strcmp(seen, "") == 0);
    CHECK(strcmp(korvel_last_error(), "request and text must be non-null") == 0);

    /* A successful guarded call clears it. */
    CHECK(korvel_request_set_option(request, "k", "v") == 0);
    /* Guarded calls reset the last error to empty on success, not only set it on failure. */
    CHECK(strcmp(korvel_last_error(), "") == 0);
    korvel_request_free(request);
}

static void check_request_setters(void) {
    const float samples[4] = {0.f, 0.1f, 0.2f, 0.3f};
    const char* values[2] = {"a", NULL};
    const uint8_t payload[3] = {1, 2, 3};
    /* Times 2 channels this is 2^63 * 2 = 2^64, which wraps to 0 in uint64_t, so the setter must
       catch the overflow before multiplying. */
    const uint64_t half_plus_one = UINT64_MAX / 2 + 1;
    size_t index = 99;
    korvel_request* request = korvel_request_create();
    CHECK(request != NULL);

    EXPECT_FAILURE(korvel_request_set_text(NULL, "t", NULL), 1, "request and text must be non-null");
    CHECK(korvel_request_set_text(request, "hello", "de") == 0);
    /* Empty text and a null language are both accepted; only a null text is refused. */
    CHECK(korvel_request_set_text(request, "", NULL) == 0);
    EXPECT_FAILURE(korvel_request_set_text_language(NULL, "en"), 1, "request must be non-null");
    CHECK(korvel_request_set_text_language(request, NULL) == 0);

    EXPECT_FAILURE(korvel_request_set_audio(NULL, samples, 4, 16000, 1), 1, "request must be non-null");
    /* With rate and channels both 0 the rate message comes back, so the rate is validated before
       the channel count. */
    EXPECT_FAILURE(korvel_request_set_audio(request, samples, 4, 0, 0), 1, "sample_rate must be positive");
    EXPECT_FAILURE(korvel_request_set_audio(request, samples, 4, 16000, 0), 1, "channels must be positive");
    EXPECT_FAILURE(korvel_request_set_audio(request, NULL, 4, 16000, 1), 1, "samples is null but frames > 0");
    EXPECT_FAILURE(korvel_request_set_audio(request, samples, half_plus_one, 16000, 2), 1,
                   "frames * channels overflows");
    /* A null pointer with an overflowing count reports the null pointer, so that check precedes
       the overflow check. */
    EXPECT_FAILURE(korvel_request_set_audio(request, NULL, half_plus_one, 16000, 2), 1,
                   "samples is null but frames > 0");
    /* Null samples are allowed when frames is 0, setting only the format. */
    CHECK(korvel_request_set_audio(request, NULL, 0, 16000, 1) == 0);
    /* 2 frames of 2 channels read 4 floats, exactly the length of samples. */
    CHECK(korvel_request_set_audio(request, samples, 2, 16000, 2) == 0);

    EXPECT_FAILURE(korvel_request_set_voice_audio(NULL, samples, 4, 16000, 1), 1, "request must be non-null");
    /* A negative rate is refused like zero; 24000 is accepted for the voice audio. */
    EXPECT_FAILURE(korvel_request_set_voice_audio(request, samples, 4, -5, 1), 1, "sample_rate must be positive");
    CHECK(korvel_request_set_voice_audio(request, samples, 4, 24000, 1) == 0);
    EXPECT_FAILURE(korvel_request_set_voice_id(request, NULL), 1, "request and cached_voice_id must be non-null");
    CHECK(korvel_request_set_voice_id(request, "alice") == 0);

    EXPECT_FAILURE(korvel_request_set_style_language(request, NULL), 1, "request and language must be non-null");
    EXPECT_FAILURE(korvel_request_set_emotion(NULL, "calm"), 1, "request and emotion must be non-null");
    /* The float setters validate only the request pointer; any value, including negative, is
       accepted further down. */
    EXPECT_FAILURE(korvel_request_set_speaking_rate(NULL, 1.f), 1, "request must be non-null");
    EXPECT_FAILURE(korvel_request_set_pitch_shift(NULL, 1.f), 1, "request must be non-null");
    EXPECT_FAILURE(korvel_request_set_energy_scale(NULL, 1.f), 1, "request must be non-null");
    EXPECT_FAILURE(korvel_request_set_style_tag(request, "k", NULL), 1, "request, key and value must be non-null");
    CHECK(korvel_request_set_style_language(request, "en") == 0);
    CHECK(korvel_request_set_emotion(request, "calm") == 0);
    CHECK(korvel_request_set_speaking_rate(request, 1.25f) == 0);
    CHECK(korvel_request_set_pitch_shift(request, -2.f) == 0);
    CHECK(korvel_request_set_energy_scale(request, 0.5f) == 0);
    CHECK(korvel_request_set_style_tag(request, "mood", "bright") == 0);

    EXPECT_FAILURE(korvel_request_set_option(request, NULL, "v"), 1, "request, key and value must be non-null");
    CHECK(korvel_request_set_option(request, "beam", "4") == 0);

    EXPECT_FAILURE(korvel_request_set_option_array(request, NULL, values, 1), 1, "request and key must be non-null");
    /* Null values with a non-zero count fail; with count 0 a null array is allowed, as "empty"
       shows. */
    EXPECT_FAILURE(korvel_request_set_option_array(request, "list", NULL, 2), 1,
                   "values must be non-null when count is not 0");
    /* Count 2 reaches the null second element and fails, while count 1 below reads only "a" and
       never sees it. */
    EXPECT_FAILURE(korvel_request_set_option_array(request, "list", values, 2), 1,
                   "option array values must be non-null");
    CHECK(korvel_request_set_option_array(request, "list", values, 1) == 0);
    CHECK(korvel_request_set_option_array(request, "empty", NULL, 0) == 0);

    EXPECT_FAILURE(korvel_request_add_artifact(request, 0, NULL, payload, 3, &index), 1,
                   "request and id must be non-null");
    EXPECT_FAILURE(korvel_request_add_artifact(request, 0, "a", NULL, 3, &index), 1,
                   "payload is null but payload_bytes > 0");
    EXPECT_FAILURE(korvel_request_add_artifact(request, 9, "a", payload, 3, &index), 1, "unknown artifact kind");
    EXPECT_FAILURE(korvel_request_add_artifact(request, -1, "a", payload, 3, &index), 1, "unknown artifact kind");
    /* None of the failed calls wrote to index, which still holds its sentinel 99. */
    CHECK(index == 99);
    /* Indices are handed out from 0 in the order artifacts are added; kinds 0, 1 and 8 are
       accepted while 9 and -1 were not. */
    CHECK(korvel_request_add_artifact(request, 8, "first", payload, 3, &index) == 0 && index == 0);
    CHECK(korvel_request_add_artifact(request, 0, "second", NULL, 0, &index) == 0 && index == 1);
    /* The out index pointer may be null. */
    CHECK(korvel_request_add_artifact(request, 1, "third", payload, 1, NULL) == 0);
    /* Three artifacts exist, so 3 is the first index out of range (status 6) and 2 is the last
       valid one. */
    EXPECT_FAILURE(korvel_request_set_artifact_meta(request, 3, "k", "v"), 6, "artifact index out of range");
    /* With a null request the argument check fires before any index check. */
    EXPECT_FAILURE(korvel_request_set_artifact_meta(NULL, 0, "k", "v"), 1, "request, key and value must be non-null");
    CHECK(korvel_request_set_artifact_meta(request, 2, "k", "v") == 0);

    korvel_request_free(request);
    /* Freeing a null request must be a no-op. */
    korvel_request_free(NULL);
}

static void check_result_and_event_without_handles(void) {
    /* Failed getters must leave the caller's output variables untouched, checked here by the
       sentinel text and state. */
    const char* text = "untouched";
    int state = -7;
    EXPECT_FAILURE(korvel_result_text(NULL, &text, NULL), 1, "result must be non-null");
    CHECK(strcmp(text, "untouched") == 0);
    EXPECT_FAILURE(korvel_result_audio(NULL, NULL, NULL, NULL, NULL), 1, "result must be non-null");
    EXPECT_FAILURE(korvel_result_named_audio(NULL, 0, NULL, NULL, NULL, NULL, NULL), 1, "result must be non-null");
    EXPECT_FAILURE(korvel_result_segment(NULL, 0, NULL, NULL, NULL, NULL), 1, "result must be non-null");
    EXPECT_FAILURE(korvel_result_speaker_turn(NULL, 0, NULL, NULL, NULL, NULL, NULL), 1, "result must be non-null");
    EXPECT_FAILURE(korvel_result_word(NULL, 0, NULL, NULL, NULL, NULL), 1, "result must be non-null");
    EXPECT_FAILURE(korvel_result_artifact(NULL, 0, NULL, NULL, NULL, NULL), 1, "result must be non-null");
    EXPECT_FAILURE(korvel_result_artifact_meta(NULL, 0, 0, NULL, NULL), 1, "result must be non-null");
    EXPECT_FAILURE(korvel_event_voice_activity(NULL, 0, &state, NULL, NULL), 1, "event must be non-null");
    CHECK(state == -7);
    /* Count getters on null handles return 0 and as_result returns NULL, without failing status
       codes. */
    CHECK(korvel_result_named_audio_count(NULL) == 0);
    CHECK(korvel_result_segment_count(NULL) == 0);
    CHECK(korvel_result_speaker_turn_count(NULL) == 0);
    CHECK(korvel_result_word_count(NULL) == 0);
    CHECK(korvel_result_artifact_count(NULL) == 0);
    CHECK(korvel_result_artifact_meta_count(NULL, 0) == 0);
    CHECK(korvel_event_is_final(NULL) == 0);
    CHECK(korvel_event_voice_activity_count(NULL) == 0);
    CHECK(korvel_event_as_result(NULL) == NULL);
    korvel_result_free(NULL);
    korvel_event_free(NULL);
}

/* Registries, models and sessions as far as a host reaches them without a model package. */
static void check_registry_model_and_session_without_models(const char* source_dir) {
    korvel_registry* registry = NULL;
    /* Preset to a non-null address so the check after the failed load proves the call writes null
       into out_model. */
    korvel_model* model = (korvel_model*)&failures; /* must be reset to null */
    korvel_session* session = (korvel_session*)&failures;
    korvel_result* result = (korvel_result*)&failures;
    korvel_event* event = (korvel_event*)&failures;
    korvel_options* options = korvel_options_create();
    const char* family = "untouched";
    char missing[1024];

    /* A null output pointer is an invalid argument, status 1. */
    EXPECT_FAILURE(korvel_registry_create(NULL, NULL), 1, "out_registry must be non-null");
    CHECK(korvel_registry_create(NULL, &registry) == 0 && registry != NULL);
    /* A successful create leaves an empty last error even after the earlier failure. */
    CHECK(strcmp(korvel_last_error(), "") == 0);
    /* The index equal to the family count is the first out of range, and family keeps its
       sentinel. */
    EXPECT_FAILURE(korvel_registry_family(registry, korvel_registry_family_count(registry), &family), 6,
                   "family index out of range");
    CHECK(strcmp(family, "untouched") == 0);
    EXPECT_FAILURE(korvel_registry_family(NULL, 0, &family), 1, "registry and out_family must be non-null");

    CHECK(options != NULL);
    EXPECT_FAILURE(korvel_options_set(options, NULL, "v"), 1, "options, key and value must be non-null");
    CHECK(korvel_options_set(options, "k", "v") == 0);

    /* Built under the source directory so the path is expected not to exist; the buffer size
       bounds it through snprintf. */
    snprintf(missing, sizeof missing, "%s/no/such/model", source_dir);
    EXPECT_FAILURE(korvel_model_load(registry, NULL, NULL, options, &model), 1,
                   "registry, model_path and out_model must be non-null");
    /* A missing path is a load failure (status 3), not an invalid argument, since every pointer is
       non-null. */
    CHECK(korvel_model_load(registry, missing, NULL, options, &model) == 3);
    CHECK(model == NULL);
    /* 27 is the length of the fixed prefix; the rest of the message holds the path. */
    CHECK(strncmp(korvel_last_error(), "model path does not exist: ", 27) == 0);

    /* Model queries on a null handle give an empty string or 0 rather than a failing status. */
    CHECK(strcmp(korvel_model_family(NULL), "") == 0);
    CHECK(strcmp(korvel_model_description(NULL), "") == 0);
    CHECK(korvel_model_language_count(NULL) == 0);
    CHECK(korvel_model_supports(NULL, "vad", "offline") == 0);
    CHECK(korvel_model_supports_speaker_reference(NULL) == 0);
    CHECK(korvel_model_supports_style_condition(NULL) == 0);
    CHECK(korvel_model_supports_timestamps(NULL) == 0);
    CHECK(korvel_model_option_count(NULL, 0) == 0);
    /* The language and option lookups report a status, so a null model is an invalid argument
       there. */
    EXPECT_FAILURE(korvel_model_language(NULL, 0, &family), 1, "model and out_language must be non-null");
    EXPECT_FAILURE(korvel_model_option(NULL, 0, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL), 1,
                   "model must be non-null");

    /* Each session and stream entry point refuses a null session with status 1 and its own
       message. */
    EXPECT_FAILURE(korvel_session_create(NULL, "vad", "offline", NULL, NULL, &session), 1,
                   "model, task, mode and out_session must be non-null");
    CHECK(strcmp(korvel_session_family(NULL), "") == 0);
    EXPECT_FAILURE(korvel_session_prepare(NULL, NULL), 1, "session must be non-null");
    EXPECT_FAILURE(korvel_session_run(NULL, NULL, &result), 1, "session and out_result must be non-null");
    EXPECT_FAILURE(korvel_stream_start(NULL, NULL), 1, "session must be non-null");
    EXPECT_FAILURE(korvel_stream_push(NULL, NULL, 0, 16000, 1, 0, &event), 1, "session must be non-null");
    EXPECT_FAILURE(korvel_stream_next_event(NULL, &event), 1, "session and out_event must be non-null");
    EXPECT_FAILURE(korvel_stream_finish(NULL, &result), 1, "session and out_result must be non-null");
    EXPECT_FAILURE(korvel_stream_reset(NULL), 1, "session must be non-null");
    EXPECT_FAILURE(korvel_stream_policy(NULL, NULL, NULL, NULL, NULL), 1, "session must be non-null");

    /* All free functions accept null and must not crash on it. */
    korvel_model_free(NULL);
    korvel_session_free(NULL);
    korvel_options_free(options);
    korvel_options_free(NULL);
    korvel_registry_free(registry);
    korvel_registry_free(NULL);
}

int main(int argc, char** argv) {
    check_versions_and_status_texts();
    check_task_table();
    check_last_error();
    check_request_setters();
    check_result_and_event_without_handles();
    /* The first argument is the source directory that holds the missing-model path; without one
       the current directory is used. */
    check_registry_model_and_session_without_models(argc > 1 ? argv[1] : ".");
    /* Any counted failure turns into a non-zero exit status for the test runner. */
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("c host: all checks passed\n");
    return 0;
}
