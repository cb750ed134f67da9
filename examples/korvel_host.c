/* Example host: uses only the public C interface of korvel.
 *
 *   korvel_host                                  versions and the task table
 *   korvel_host vad <model> <file.wav> [--stream] speech segments of a WAV file
 *   korvel_host asr <package> <file.wav> [--language L] [--timestamps]
 *               [--aligner <package>] [--vad <package>] [--stream]
 *                                                transcript of a WAV file
 *
 * Both sessions take the audio as 16 kHz mono. The C interface takes
 * audio as float samples, so the host reads and converts the WAV file with
 * the library's own audio code (wav_input.h), which accepts every encoding,
 * rate and channel count the library reads. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvel.h"
#include "wav_input.h"

/* Names model specifications use beside the short task names. */
static const char* const kOtherSpecNames[] = {"music", "sfx", "edit", "audio_generation", "clone", "design", "speaker"};

static void print_spec_name(const char* spec_name) {
    const char* task = korvel_task_from_spec_name(spec_name);
    printf("  %-17s -> %s\n", spec_name, task != NULL ? task : "(not a specification name)");
}

static int print_task_table(void) {
    size_t i;
    size_t count = korvel_task_count();
    printf("korvel %s (ABI %d)\n", korvel_build_version(), korvel_abi_version());
    printf("tasks (%zu):\n", count);
    for (i = 0; i < count; ++i) printf("  %2zu %s\n", i, korvel_task_name(i));
    printf("specification names:\n");
    for (i = 0; i < count; ++i) print_spec_name(korvel_task_name(i));
    for (i = 0; i < sizeof kOtherSpecNames / sizeof kOtherSpecNames[0]; ++i) print_spec_name(kOtherSpecNames[i]);
    return 0;
}

typedef struct {
    float* samples; /* mono */
    uint64_t frames;
    int sample_rate;
} MonoAudio;

/* ---- voice-activity detection ---- */

static int fail(const char* what) {
    fprintf(stderr, "%s failed: %s\n", what, korvel_last_error());
    return 1;
}

static int run_offline(korvel_session* session, const MonoAudio* audio) {
    korvel_request* request = korvel_request_create();
    korvel_result* result = NULL;
    size_t i, count;
    int rc = 0;
    if (request == NULL) return 1;
    if (korvel_request_set_audio(request, audio->samples, audio->frames, audio->sample_rate, 1) != KORVEL_OK) {
        rc = fail("korvel_request_set_audio");
    } else if (korvel_session_prepare(session, request) != KORVEL_OK) {
        rc = fail("korvel_session_prepare");
    } else if (korvel_session_run(session, request, &result) != KORVEL_OK) {
        rc = fail("korvel_session_run");
    } else {
        count = korvel_result_segment_count(result);
        printf("speech segments (%zu):\n", count);
        for (i = 0; i < count; ++i) {
            int64_t start = 0, end = 0;
            korvel_result_segment(result, i, &start, &end, NULL, NULL);
            printf("  %8.3f s - %8.3f s\n", (double)start / audio->sample_rate, (double)end / audio->sample_rate);
        }
        korvel_result_free(result);
    }
    korvel_request_free(request);
    return rc;
}

static int run_stream(korvel_session* session, const MonoAudio* audio) {
    uint64_t chunk = 0, at;
    float* buffer;
    korvel_result* result = NULL;
    size_t i;
    if (korvel_session_prepare(session, NULL) != KORVEL_OK) return fail("korvel_session_prepare");
    if (korvel_stream_policy(session, NULL, NULL, &chunk, NULL) != KORVEL_OK) return fail("korvel_stream_policy");
    if (korvel_stream_start(session, NULL) != KORVEL_OK) return fail("korvel_stream_start");
    printf("streaming %llu-sample chunks:\n", (unsigned long long)chunk);
    buffer = (float*)calloc((size_t)(chunk > 0 ? chunk : 1), sizeof(float));
    if (buffer == NULL) return 1;
    for (at = 0; chunk > 0 && at < audio->frames; at += chunk) {
        korvel_event* event = NULL;
        uint64_t n = audio->frames - at < chunk ? audio->frames - at : chunk;
        memset(buffer, 0, (size_t)chunk * sizeof(float)); /* the last chunk is padded with silence */
        memcpy(buffer, audio->samples + at, (size_t)n * sizeof(float));
        if (korvel_stream_push(session, buffer, chunk, audio->sample_rate, 1, at, &event) != KORVEL_OK) {
            free(buffer);
            return fail("korvel_stream_push");
        }
        for (i = 0; event != NULL && i < korvel_event_voice_activity_count(event); ++i) {
            int state = 0;
            int64_t sample = 0;
            float probability = 0.0f;
            korvel_event_voice_activity(event, i, &state, &sample, &probability);
            printf("  chunk at %8.3f s: speech %s at %8.3f s (probability %.3f)\n", (double)at / audio->sample_rate,
                   state == 0 ? "started" : "ended  ", (double)sample / audio->sample_rate, probability);
        }
        korvel_event_free(event);
    }
    free(buffer);
    if (korvel_stream_finish(session, &result) != KORVEL_OK) return fail("korvel_stream_finish");
    printf("speech segments at the end of the stream (%zu):\n", korvel_result_segment_count(result));
    for (i = 0; i < korvel_result_segment_count(result); ++i) {
        int64_t start = 0, end = 0;
        korvel_result_segment(result, i, &start, &end, NULL, NULL);
        printf("  %8.3f s - %8.3f s\n", (double)start / audio->sample_rate, (double)end / audio->sample_rate);
    }
    korvel_result_free(result);
    return 0;
}

static int run_vad(const char* model_path, const char* wav_path, int streaming) {
    MonoAudio audio = {NULL, 0, 0};
    korvel_registry* registry = NULL;
    korvel_model* model = NULL;
    korvel_session* session = NULL;
    int rc = 1;
    char error[512];
    if (host_load_wav_mono(wav_path, 16000, &audio.samples, &audio.frames, error, sizeof error) != 0) {
        fprintf(stderr, "cannot read %s: %s\n", wav_path, error);
        return 1;
    }
    audio.sample_rate = 16000;
    printf("%s: %.2f s at 16 kHz mono\n", wav_path, (double)audio.frames / 16000.0);
    if (korvel_registry_create(NULL, &registry) != KORVEL_OK) {
        rc = fail("korvel_registry_create");
        goto done;
    }
    if (korvel_model_load(registry, model_path, NULL, NULL, &model) != KORVEL_OK) {
        rc = fail("korvel_model_load");
        goto done;
    }
    printf("model: %s (%s)\n", korvel_model_family(model), korvel_model_description(model));
    if (korvel_session_create(model, "vad", streaming ? "streaming" : "offline", NULL, NULL, &session) != KORVEL_OK) {
        rc = fail("korvel_session_create");
        goto done;
    }
    rc = streaming ? run_stream(session, &audio) : run_offline(session, &audio);
done:
    korvel_session_free(session);
    korvel_model_free(model);
    korvel_registry_free(registry);
    free(audio.samples);
    return rc;
}

/* ---- speech recognition ---- */

typedef struct {
    const char* model;
    const char* wav;
    const char* language; /* NULL: detect */
    const char* aligner;  /* forced-aligner package for word times */
    const char* vad;      /* Silero VAD package for chunking at speech */
    int timestamps;
    int streaming;
} AsrArgs;

static void print_transcript(const korvel_result* result, int sample_rate) {
    const char* text = NULL;
    const char* language = NULL;
    size_t i, count;
    if (korvel_result_text(result, &text, &language) != KORVEL_OK) {
        printf("no transcript\n");
        return;
    }
    printf("language: %s\n", language != NULL && language[0] != '\0' ? language : "(none)");
    printf("text: %s\n", text != NULL ? text : "");
    count = korvel_result_word_count(result);
    if (count > 0) printf("words (%zu):\n", count);
    for (i = 0; i < count; ++i) {
        const char* word = NULL;
        int64_t start = 0, end = 0;
        korvel_result_word(result, i, &word, &start, &end, NULL);
        printf("  %8.3f s - %8.3f s  %s\n", (double)start / sample_rate, (double)end / sample_rate, word);
    }
}

static int asr_offline(korvel_session* session, const MonoAudio* audio, const AsrArgs* args) {
    korvel_request* request = korvel_request_create();
    korvel_result* result = NULL;
    int rc = 0;
    if (request == NULL) return 1;
    if (korvel_request_set_audio(request, audio->samples, audio->frames, audio->sample_rate, 1) != KORVEL_OK ||
        (args->language != NULL && korvel_request_set_option(request, "language", args->language) != KORVEL_OK) ||
        (args->timestamps && korvel_request_set_option(request, "return_timestamps", "true") != KORVEL_OK)) {
        rc = fail("building the request");
    } else if (korvel_session_prepare(session, request) != KORVEL_OK) {
        rc = fail("korvel_session_prepare");
    } else if (korvel_session_run(session, request, &result) != KORVEL_OK) {
        rc = fail("korvel_session_run");
    } else {
        print_transcript(result, audio->sample_rate);
        korvel_result_free(result);
    }
    korvel_request_free(request);
    return rc;
}

/* Pushes one second at a time and prints the text of every event. */
static int asr_stream(korvel_session* session, const MonoAudio* audio, const AsrArgs* args) {
    korvel_request* request = korvel_request_create();
    korvel_result* result = NULL;
    uint64_t chunk = (uint64_t)audio->sample_rate, at;
    if (request == NULL) return 1;
    if (args->language != NULL && korvel_request_set_option(request, "language", args->language) != KORVEL_OK) {
        korvel_request_free(request);
        return fail("building the request");
    }
    if (korvel_request_set_audio(request, NULL, 0, audio->sample_rate, 1) != KORVEL_OK ||
        korvel_session_prepare(session, request) != KORVEL_OK) {
        korvel_request_free(request);
        return fail("korvel_session_prepare");
    }
    if (korvel_stream_start(session, request) != KORVEL_OK) {
        korvel_request_free(request);
        return fail("korvel_stream_start");
    }
    korvel_request_free(request);
    printf("streaming 1 s chunks:\n");
    for (at = 0; at < audio->frames; at += chunk) {
        korvel_event* event = NULL;
        const char* text = NULL;
        uint64_t n = audio->frames - at < chunk ? audio->frames - at : chunk;
        if (korvel_stream_push(session, audio->samples + at, n, audio->sample_rate, 1, at, &event) != KORVEL_OK) {
            return fail("korvel_stream_push");
        }
        if (event != NULL && korvel_result_text(korvel_event_as_result(event), &text, NULL) == KORVEL_OK) {
            printf("  at %8.3f s: %s\n", (double)(at + n) / audio->sample_rate, text);
        }
        korvel_event_free(event);
    }
    if (korvel_stream_finish(session, &result) != KORVEL_OK) return fail("korvel_stream_finish");
    print_transcript(result, audio->sample_rate);
    korvel_result_free(result);
    return 0;
}

static int run_asr(const AsrArgs* args) {
    MonoAudio audio = {NULL, 0, 0};
    korvel_registry* registry = NULL;
    korvel_model* model = NULL;
    korvel_session* session = NULL;
    korvel_options* options = NULL;
    int rc = 1;
    char error[512];
    if (host_load_wav_mono(args->wav, 16000, &audio.samples, &audio.frames, error, sizeof error) != 0) {
        fprintf(stderr, "cannot read %s: %s\n", args->wav, error);
        return 1;
    }
    audio.sample_rate = 16000;
    printf("%s: %.2f s at 16 kHz mono\n", args->wav, (double)audio.frames / 16000.0);
    options = korvel_options_create();
    if (options == NULL ||
        (args->aligner != NULL &&
         korvel_options_set(options, "qwen3_asr.forced_aligner_model_path", args->aligner) != KORVEL_OK) ||
        (args->vad != NULL && korvel_options_set(options, "qwen3_asr.vad_model_path", args->vad) != KORVEL_OK)) {
        rc = fail("korvel_options_set");
        goto done;
    }
    if (korvel_registry_create(NULL, &registry) != KORVEL_OK) {
        rc = fail("korvel_registry_create");
        goto done;
    }
    if (korvel_model_load(registry, args->model, NULL, NULL, &model) != KORVEL_OK) {
        rc = fail("korvel_model_load");
        goto done;
    }
    printf("model: %s (%s)\n", korvel_model_family(model), korvel_model_description(model));
    if (korvel_session_create(model, "asr", args->streaming ? "streaming" : "offline", NULL, options, &session) !=
        KORVEL_OK) {
        rc = fail("korvel_session_create");
        goto done;
    }
    rc = args->streaming ? asr_stream(session, &audio, args) : asr_offline(session, &audio, args);
done:
    korvel_session_free(session);
    korvel_model_free(model);
    korvel_registry_free(registry);
    korvel_options_free(options);
    free(audio.samples);
    return rc;
}

/* 0 when argv[2..] are a model, a WAV file and known flags. */
static int parse_asr_args(int argc, char** argv, AsrArgs* args) {
    int i;
    memset(args, 0, sizeof *args);
    if (argc < 4) return 1;
    args->model = argv[2];
    args->wav = argv[3];
    for (i = 4; i < argc; ++i) {
        if (strcmp(argv[i], "--timestamps") == 0) {
            args->timestamps = 1;
        } else if (strcmp(argv[i], "--stream") == 0) {
            args->streaming = 1;
        } else if (i + 1 < argc && strcmp(argv[i], "--language") == 0) {
            args->language = argv[++i];
        } else if (i + 1 < argc && strcmp(argv[i], "--aligner") == 0) {
            args->aligner = argv[++i];
        } else if (i + 1 < argc && strcmp(argv[i], "--vad") == 0) {
            args->vad = argv[++i];
        } else {
            return 1;
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    AsrArgs asr;
    if (argc <= 1) return print_task_table();
    if (strcmp(argv[1], "vad") == 0 && (argc == 4 || (argc == 5 && strcmp(argv[4], "--stream") == 0))) {
        return run_vad(argv[2], argv[3], argc == 5);
    }
    if (strcmp(argv[1], "asr") == 0 && parse_asr_args(argc, argv, &asr) == 0) return run_asr(&asr);
    {
        int help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
        fprintf(help ? stdout : stderr,
                "usage: %s [vad <model package or weights file> <file.wav> [--stream]]\n"
                "       %s asr <package> <file.wav> [--language L] [--timestamps] [--aligner <package>]\n"
                "              [--vad <package>] [--stream]\n",
                argv[0], argv[0]);
        return help ? 0 : 2;
    }
}
