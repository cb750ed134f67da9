/* Runs the streaming example printed at the top of the public header, cut out
 * of it when the tests are built, as a C99 host would: a package, a task and
 * a 16-bit PCM mono WAV file (copied into CHANNELS channels) are handed to
 * the example's own code. Every call it makes must succeed, its pushes must
 * give events and its finish a result (speech segments for "vad", a text for
 * "asr").
 * Usage: korvel_header_example_test MODEL TASK FILE.wav CHANNELS */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvel.h"
#include "pcm16_wav.h"

static int failures = 0;
static size_t events = 0, voice_activity = 0, results = 0, segments = 0, texts = 0;

static int checked(int status, const char* call) {
    if (status != KORVEL_OK) {
        fprintf(stderr, "%s: %s: %s\n", call, korvel_status_string(status), korvel_last_error());
        ++failures;
    }
    return status;
}

static void take_event(korvel_event* event) {
    if (event != NULL) {
        ++events;
        voice_activity += korvel_event_voice_activity_count(event);
    }
    korvel_event_free(event);
}

static void take_result(korvel_result* result) {
    if (result != NULL) {
        ++results;
        segments += korvel_result_segment_count(result);
        if (korvel_result_text(result, NULL, NULL) == KORVEL_OK) ++texts;
    }
    korvel_result_free(result);
}

/* The example as the header prints it; each fallible call it makes is checked
 * and what it frees is looked at first. */
#define korvel_session_create(...) checked(korvel_session_create(__VA_ARGS__), "korvel_session_create")
#define korvel_request_set_audio(...) checked(korvel_request_set_audio(__VA_ARGS__), "korvel_request_set_audio")
#define korvel_stream_start(...) checked(korvel_stream_start(__VA_ARGS__), "korvel_stream_start")
#define korvel_stream_policy(...) checked(korvel_stream_policy(__VA_ARGS__), "korvel_stream_policy")
#define korvel_stream_push(...) checked(korvel_stream_push(__VA_ARGS__), "korvel_stream_push")
#define korvel_stream_next_event(...) checked(korvel_stream_next_event(__VA_ARGS__), "korvel_stream_next_event")
#define korvel_stream_finish(...) checked(korvel_stream_finish(__VA_ARGS__), "korvel_stream_finish")
#define korvel_stream_reset(...) checked(korvel_stream_reset(__VA_ARGS__), "korvel_stream_reset")
#define korvel_event_free(event) take_event(event)
#define korvel_result_free(result) take_result(result)
static void run_example(korvel_model* model, const char* task, const float* samples, uint64_t frames, int rate,
                        int channels) {
#include "header_streaming_example.inc"
}
#undef korvel_event_free
#undef korvel_result_free

/* The samples of a mono 16-bit PCM WAV file, each copied into `channels`
 * channels; null when the file is not one. */
static float* read_samples(const char* path, int channels, uint64_t* frames, int* rate) {
    size_t count = 0, i;
    int c;
    float* mono = read_pcm16_mono_wav(path, &count, rate);
    float* samples = mono != NULL ? malloc(count * (size_t)channels * sizeof *samples) : NULL;
    for (i = 0; samples != NULL && i < count; ++i)
        for (c = 0; c < channels; ++c) samples[i * (size_t)channels + (size_t)c] = mono[i];
    free(mono);
    *frames = count;
    return samples;
}

int main(int argc, char** argv) {
    korvel_registry* registry = NULL;
    korvel_model* model = NULL;
    uint64_t frames = 0;
    int rate = 0, channels = argc == 5 ? atoi(argv[4]) : 0;
    float* samples;
    if (argc != 5 || channels < 1) {
        fprintf(stderr, "usage: %s MODEL TASK FILE.wav CHANNELS\n", argv[0]);
        return 2;
    }
    samples = read_samples(argv[3], channels, &frames, &rate);
    if (samples == NULL) {
        fprintf(stderr, "%s: not a readable 16-bit PCM mono WAV file\n", argv[3]);
        return 2;
    }
    if (checked(korvel_registry_create(NULL, &registry), "korvel_registry_create") == KORVEL_OK &&
        checked(korvel_model_load(registry, argv[1], NULL, NULL, &model), "korvel_model_load") == KORVEL_OK) {
        run_example(model, argv[2], samples, frames, rate, channels);
    }
    printf("%s: %lu events, %lu voice-activity items; %lu results with %lu segments and %lu texts\n",
           korvel_model_family(model), (unsigned long)events, (unsigned long)voice_activity, (unsigned long)results,
           (unsigned long)segments, (unsigned long)texts);
    if (events == 0 || results != 1) ++failures;
    if (strcmp(argv[2], "vad") == 0 && (voice_activity == 0 || segments == 0)) ++failures;
    if (strcmp(argv[2], "asr") == 0 && texts != 1) ++failures;
    korvel_model_free(model);
    korvel_registry_free(registry);
    free(samples);
    return failures == 0 ? 0 : 1;
}
