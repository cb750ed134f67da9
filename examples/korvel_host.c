/* Example host: uses only the public C interface of korvel.
 *
 *   korvel_host vad <model> <file.wav> [options]   speech segments of a WAV file
 *   korvel_host asr <package> <file.wav> [options] transcript of a WAV file
 *   korvel_host --help | --version
 *
 * Both sessions take the audio as 16 kHz mono. The C interface takes
 * audio as float samples, so the host reads and converts the WAV file with
 * the library's own audio code (wav_input.h), which accepts every encoding,
 * rate and channel count the library reads. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "korvel.h"
#include "thread_option.h"
#include "wav_input.h"

/* What the command line asks for. */
typedef struct {
    const char* task; /* "vad" or "asr" */
    const char* model;
    const char* wav;
    const char* family; /* NULL: the registry recognises the weights */
    int32_t threads;
    int streaming;
    /* asr only */
    const char* language; /* NULL: detect */
    const char* aligner;  /* forced-aligner package for word times */
    const char* vad;      /* Silero VAD package for chunking at speech */
    int timestamps;
} HostArgs;

/* The tasks this host runs. */
static const struct {
    const char* name;
    const char* what;
} kTasks[] = {
    {"vad", "speech segments (Silero VAD, MarbleNet VAD)"},
    {"asr", "transcript (Qwen3 ASR)"},
};

static void print_usage(FILE* to) {
    size_t i;
    fprintf(to,
            "usage: korvel_host TASK MODEL FILE.wav [options]\n"
            "       korvel_host --help | --version\n"
            "\n"
            "Runs MODEL (a model package folder or a weights file) on FILE.wav through\n"
            "korvel's C interface. The WAV file may have any encoding, rate and channel\n"
            "count the library reads; the host converts it to 16 kHz mono.\n"
            "\n"
            "tasks:\n");
    for (i = 0; i < sizeof kTasks / sizeof kTasks[0]; ++i) fprintf(to, "  %-4s %s\n", kTasks[i].name, kTasks[i].what);
    fprintf(to,
            "\n"
            "options:\n"
            "  --family NAME      the model's family, for weights that do not say which\n"
            "                     it is (a GGUF file made by korvel_convert from Silero\n"
            "                     VAD weights: --family silero_vad)\n"
            "  --threads N        CPU threads, 1 to 4096 (default: every CPU the process\n"
            "                     may run on)\n"
            "  --stream           push the audio in chunks and print what each returns\n"
            "asr options:\n"
            "  --language L       transcribe in language L instead of detecting it\n"
            "  --timestamps       time every word; needs --aligner and --vad, and cannot\n"
            "                     be used with --stream (a stream gives no words)\n"
            "  --aligner PACKAGE  Qwen3 forced-aligner package that times the words\n"
            "                     (only with --timestamps)\n"
            "  --vad PACKAGE      Silero VAD package that cuts the audio at speech for\n"
            "                     the aligner (only with --timestamps)\n");
}

/* A mistake on the command line: says what is wrong, then how to call. */
static int usage_error(const char* what, const char* detail) {
    fprintf(stderr, "korvel_host: %s%s\n\n", what, detail != NULL ? detail : "");
    print_usage(stderr);
    return 2;
}

typedef struct {
    float* samples; /* mono */
    uint64_t frames;
    int sample_rate;
} MonoAudio;

static int fail(const char* what) {
    fprintf(stderr, "%s failed: %s\n", what, korvel_last_error());
    return 1;
}

/* Reads the WAV file as 16 kHz mono and says what it was and what it became. */
static int load_input(const char* wav_path, MonoAudio* audio) {
    HostWavFormat source;
    /* Large enough for the library's error text; host_load_wav_mono is given its size so it can
       fill the buffer only when reading or converting fails. */
    char error[512];
    /* Asks for 16000 Hz and gets back the mono samples, their count and the file's original
       format, which is printed below so the user sees what the conversion did. */
    if (host_load_wav_mono(wav_path, 16000, &audio->samples, &audio->frames, &source, error, sizeof error) != 0) {
        fprintf(stderr, "cannot read %s: %s\n", wav_path, error);
        return 1;
    }
    /* Every later sample index is divided by this rate to get seconds, so it must match the rate
       the samples were converted to. */
    audio->sample_rate = 16000;
    /* The duration comes from the converted frame count, for example 40000 frames / 16000.0 = 2.50
       s. */
    printf("%s: %d Hz, %d channel%s, %s; converted to 16 kHz mono: %.2f s\n", wav_path, (int)source.sample_rate,
           (int)source.channels, source.channels == 1 ? "" : "s", source.encoding, (double)audio->frames / 16000.0);
    return 0;
}

/* Matched as a prefix of korvel_last_error() in load_model, while kSpecNotFound may appear
   anywhere in the message; both tests depend on the library's wording. */
static const char kUnrecognised[] = "no registered model loader can load";
static const char kSpecNotFound[] = "spec not found for family";

/* What MODEL is, for the hint printed when no loader knew it. */
typedef enum { MODEL_PATH_OTHER, MODEL_PATH_FILE, MODEL_PATH_GGUF, MODEL_PATH_FOLDER } ModelPathKind;

/* A path that cannot be stat'ed, or is neither a folder nor a regular file, is OTHER. A regular
   file whose first four bytes are "GGUF" is GGUF. Any other regular file is FILE, including one
   shorter than four bytes. */
static ModelPathKind model_path_kind(const char* path) {
    struct stat info;
    char magic[4];
    FILE* file;
    int gguf;
    if (stat(path, &info) != 0) return MODEL_PATH_OTHER;
    if (S_ISDIR(info.st_mode)) return MODEL_PATH_FOLDER;
    if (!S_ISREG(info.st_mode)) return MODEL_PATH_OTHER;
    file = fopen(path, "rb");
    /* A file that exists but cannot be opened is still reported as plain weights, so the --family
       hint is still printed. */
    if (file == NULL) return MODEL_PATH_FILE;
    /* magic has no terminator, and memcmp compares exactly four bytes, so none is needed. */
    gguf = fread(magic, 1, sizeof magic, file) == sizeof magic && memcmp(magic, "GGUF", sizeof magic) == 0;
    fclose(file);
    return gguf ? MODEL_PATH_GGUF : MODEL_PATH_FILE;
}

static void print_families(korvel_registry* registry) {
    /* Any index where korvel_registry_family does not return KORVEL_OK is left out of the printed
       list. */
    size_t i, count = korvel_registry_family_count(registry);
    fprintf(stderr, "the families: ");
    for (i = 0; i < count; ++i) {
        const char* family = NULL;
        if (korvel_registry_family(registry, i, &family) == KORVEL_OK)
            fprintf(stderr, "%s%s", i > 0 ? ", " : "", family);
    }
    fprintf(stderr, "\n");
}

/* The files Qwen3 ASR looks for in a folder. With every one of them there,
 * what the family did not find is its model specification. */
static const char* const kQwen3AsrFiles[] = {"model.safetensors", "config.json", "generation_config.json"};

static int folder_holds_file(const char* folder, const char* name) {
    struct stat info;
    /* Two extra bytes hold the '/' and the terminator: folder "m" and name "config.json" give 1 +
       11 + 2 = 14 bytes, enough for the 13 characters of "m/config.json" and its NUL. */
    const size_t size = strlen(folder) + strlen(name) + 2;
    char* path = malloc(size);
    int found;
    /* A failed allocation counts as "not found", so the caller falls back to the general folder
       hint. */
    if (path == NULL) return 0;
    snprintf(path, size, "%s/%s", folder, name);
    /* Only a regular file counts; a folder with one of these names does not. */
    found = stat(path, &info) == 0 && S_ISREG(info.st_mode);
    free(path);
    return found;
}

static int folder_holds_qwen3_asr_files(const char* folder) {
    size_t i;
    /* Stops at the first missing name, so the answer is true only when all three kQwen3AsrFiles
       are regular files in the folder. */
    for (i = 0; i < sizeof kQwen3AsrFiles / sizeof kQwen3AsrFiles[0]; ++i) {
        if (!folder_holds_file(folder, kQwen3AsrFiles[i])) return 0;
    }
    return 1;
}

/* Qwen3 ASR passes over a folder holding its files when it cannot use the
 * model specification it finds for them. Loading the folder as Qwen3 ASR gives
 * the library's reason; null when that reason is that no specification was
 * found (or when the folder loads after all). */
static const char* qwen3_asr_refusal(korvel_registry* registry, const char* folder) {
    korvel_model_load_params params;
    korvel_model* model = NULL;
    /* Zeroing leaves every load parameter except family at zero, so the only change from a default
       load is forcing the qwen3_asr family. */
    memset(&params, 0, sizeof params);
    params.family = "qwen3_asr";
    /* If the forced load succeeds after all, the model is freed at once and no reason is given. */
    if (korvel_model_load(registry, folder, &params, NULL, &model) == KORVEL_OK) {
        korvel_model_free(model);
        return NULL;
    }
    /* The pointer comes from korvel_last_error() and is printed by the caller straight away,
       before any other library call. */
    return strstr(korvel_last_error(), kSpecNotFound) == NULL ? korvel_last_error() : NULL;
}

/* Says what the families look for in what was given as MODEL. */
static void print_unrecognised_hint(const char* model, korvel_registry* registry) {
    /* Each kind gets a different hint. MODEL_PATH_OTHER prints nothing, since the path could not
       be stat'ed as a file or folder. */
    switch (model_path_kind(model)) {
        case MODEL_PATH_GGUF:
            fprintf(stderr,
                    "a GGUF file that does not say which model it holds needs --family;\n"
                    "Qwen3 ASR reads its side files embedded in the GGUF or beside it, MarbleNet VAD only beside "
                    "it\n(NAME_config.json and its labels file for NAME.gguf), Silero VAD none;\n");
            print_families(registry);
            break;
        case MODEL_PATH_FILE:
            fprintf(stderr, "weights that do not say which model they hold need --family;\n");
            print_families(registry);
            break;
        case MODEL_PATH_FOLDER:
            /* For a folder holding all the Qwen3 ASR files, the hint is either the library's own
               refusal or, when the specification was not found, where that specification is
               searched for. */
            if (folder_holds_qwen3_asr_files(model)) {
                const char* refusal = qwen3_asr_refusal(registry, model);
                if (refusal != NULL) {
                    fprintf(stderr, "the folder holds every file Qwen3 ASR looks for, but Qwen3 ASR refuses it: %s\n",
                            refusal);
                    break;
                }
                fprintf(stderr,
                        "the folder holds every file Qwen3 ASR looks for (model.safetensors, config.json and\n"
                        "generation_config.json), but its model specification qwen3_asr.json was not found; it is\n"
                        "looked for in the folder (model_specs/qwen3_asr.json, qwen3_asr.json or model_spec.json),\n"
                        "in model_specs/ beside the folder, in model_specs/ of the working directory and of each\n"
                        "folder above it, and in the library's own model_specs folder (share/korvel/model_specs\n"
                        "of an installed library)\n");
                break;
            }
            /* Any other folder gets the list of files each family looks for. */
            fprintf(stderr,
                    "in a folder, Silero VAD looks for silero_vad_16k.safetensors, MarbleNet VAD for\n"
                    "marblenet_vad.safetensors with marblenet_vad_config.json and the labels file it names,\n"
                    "Qwen3 ASR for model.safetensors with config.json and generation_config.json;\n"
                    "weights sharded over several files (model.safetensors.index.json) are packed into one\n"
                    "GGUF file by korvel_convert\n");
            break;
        case MODEL_PATH_OTHER:
            break;
    }
}

/* Loads the model, naming its family when the command line gives one. */
static int load_model(const HostArgs* args, korvel_registry** registry, korvel_model** model) {
    korvel_model_load_params params;
    /* Only family is set. The params are passed only when --family was given; otherwise the load
       gets NULL. */
    memset(&params, 0, sizeof params);
    params.family = args->family;
    /* On success the registry is returned through the pointer even if the model load later fails,
       so run_task frees it either way. */
    if (korvel_registry_create(NULL, registry) != KORVEL_OK) return fail("korvel_registry_create");
    if (korvel_model_load(*registry, args->model, args->family != NULL ? &params : NULL, NULL, model) != KORVEL_OK) {
        /* No loader recognised the weights: they may need their family named. */
        const int unrecognised = strncmp(korvel_last_error(), kUnrecognised, strlen(kUnrecognised)) == 0;
        fail("korvel_model_load");
        /* The hint is printed only when no family was named and the library's message begins with
           kUnrecognised; any other load error is printed as it stands. */
        if (args->family == NULL && unrecognised) print_unrecognised_hint(args->model, *registry);
        return 1;
    }
    printf("model: %s (%s)\n", korvel_model_family(*model), korvel_model_description(*model));
    return 0;
}

/* ---- voice-activity detection ---- */

static int run_offline(korvel_session* session, const MonoAudio* audio) {
    /* Runs voice-activity detection on the whole file in one request: set mono audio, prepare,
       run, then print each segment. Segment bounds are sample indices, so a start of 8000 prints
       0.500 s. The result is freed only when the run succeeded, and the request is freed on every
       path. */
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
            /* Only start and end are wanted; NULL is passed for the last two outputs. */
            korvel_result_segment(result, i, &start, &end, NULL, NULL);
            printf("  %8.3f s - %8.3f s\n", (double)start / audio->sample_rate, (double)end / audio->sample_rate);
        }
        korvel_result_free(result);
    }
    korvel_request_free(request);
    return rc;
}

static int run_stream(korvel_session* session, const MonoAudio* audio) {
    /* The stream takes its chunk length from korvel_stream_policy, after prepare and before start.
       All pushes are exactly that many samples, and the start offset in samples is passed with
       each one. */
    uint64_t chunk = 0, at;
    float* buffer;
    korvel_result* result = NULL;
    size_t i;
    if (korvel_session_prepare(session, NULL) != KORVEL_OK) return fail("korvel_session_prepare");
    if (korvel_stream_policy(session, NULL, NULL, &chunk, NULL) != KORVEL_OK) return fail("korvel_stream_policy");
    if (korvel_stream_start(session, NULL) != KORVEL_OK) return fail("korvel_stream_start");
    printf("streaming %llu-sample chunks:\n", (unsigned long long)chunk);
    /* At least one float is allocated, because calloc with a size of zero may return NULL, which
       would be mistaken for an allocation failure. With a chunk of 0 the loop below never runs. */
    buffer = (float*)calloc((size_t)(chunk > 0 ? chunk : 1), sizeof(float));
    if (buffer == NULL) return 1;
    for (at = 0; chunk > 0 && at < audio->frames; at += chunk) {
        korvel_event* event = NULL;
        /* Example: 1000 frames with 512-sample chunks push at 0 and at 512; the second push holds
           488 real samples followed by 24 zeros. */
        uint64_t n = audio->frames - at < chunk ? audio->frames - at : chunk;
        memset(buffer, 0, (size_t)chunk * sizeof(float)); /* the last chunk is padded with silence */
        memcpy(buffer, audio->samples + at, (size_t)n * sizeof(float));
        if (korvel_stream_push(session, buffer, chunk, audio->sample_rate, 1, at, &event) != KORVEL_OK) {
            free(buffer);
            return fail("korvel_stream_push");
        }
        /* A push may return no event. Otherwise each voice-activity entry is printed: state 0 as a
           start and any other state as an end, with its sample index converted to seconds. */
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
    /* Once every chunk is pushed, finish returns the segments for the whole stream. They are
       printed the same way as in run_offline. */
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

/* ---- speech recognition ---- */

static void print_transcript(const korvel_result* result, int sample_rate) {
    /* Prints language, text and any word timings. If the result has no text, it prints "no
       transcript" and stops. A missing or empty language shows as "(none)", and word bounds are
       sample indices divided by sample_rate. */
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
    /* The words header is printed only when there are words, which needs --timestamps on an
       offline run. */
    if (count > 0) printf("words (%zu):\n", count);
    for (i = 0; i < count; ++i) {
        const char* word = NULL;
        int64_t start = 0, end = 0;
        korvel_result_word(result, i, &word, &start, &end, NULL);
        printf("  %8.3f s - %8.3f s  %s\n", (double)start / sample_rate, (double)end / sample_rate, word);
    }
}

static int asr_offline(korvel_session* session, const MonoAudio* audio, const HostArgs* args) {
    /* Builds a single request. The language and return_timestamps options are set only when given.
       Any failure while building is reported as one "building the request" error.
       check_timestamp_flags has already made sure --aligner and --vad came with --timestamps. */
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
static int asr_stream(korvel_session* session, const MonoAudio* audio, const HostArgs* args) {
    /* Streaming transcription. The request carries the language and an empty audio description
       (NULL samples, 0 frames, rate, 1 channel) for prepare and stream start, and is freed once
       the stream has started. */
    korvel_request* request = korvel_request_create();
    korvel_result* result = NULL;
    /* One chunk is sample_rate samples, which is one second at 16 kHz. */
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
        /* Unlike run_stream, the last chunk is not padded: 40000 frames push 16000, 16000 and 8000
           samples, printed at 1.000, 2.000 and 2.500 s. */
        uint64_t n = audio->frames - at < chunk ? audio->frames - at : chunk;
        if (korvel_stream_push(session, audio->samples + at, n, audio->sample_rate, 1, at, &event) != KORVEL_OK) {
            return fail("korvel_stream_push");
        }
        /* An event is read as a result, and its text is printed only when the library gives one.
           The time shown is the end of the audio pushed so far. */
        if (event != NULL && korvel_result_text(korvel_event_as_result(event), &text, NULL) == KORVEL_OK) {
            printf("  at %8.3f s: %s\n", (double)(at + n) / audio->sample_rate, text);
        }
        korvel_event_free(event);
    }
    /* The final transcript has no word list, because --timestamps is refused with --stream. */
    if (korvel_stream_finish(session, &result) != KORVEL_OK) return fail("korvel_stream_finish");
    print_transcript(result, audio->sample_rate);
    korvel_result_free(result);
    return 0;
}

/* ---- running a task ---- */

static int run_task(const HostArgs* args) {
    /* Every handle starts NULL, and each failure after the WAV is read jumps to the single cleanup
       at done. */
    MonoAudio audio = {NULL, 0, 0};
    korvel_registry* registry = NULL;
    korvel_model* model = NULL;
    korvel_session* session = NULL;
    korvel_options* options = NULL;
    korvel_session_params params;
    const int asr = strcmp(args->task, "asr") == 0;
    /* Starts at 1, so the goto after a failed load_model returns a failure status. */
    int rc = 1;
    memset(&params, 0, sizeof params);
    /* Thread count goes into the session params; every other field stays zero from the memset. */
    params.threads = args->threads;
    /* The WAV is read before anything is asked of the library, so an unreadable file fails before
       any model loads. */
    if (load_input(args->wav, &audio) != 0) return 1;
    printf("threads: %d\n", (int)args->threads);
    options = korvel_options_create();
    /* Options are created for every task. The aligner and VAD paths are set only when given, which
       parse_args allows only for asr with --timestamps. */
    if (options == NULL ||
        (args->aligner != NULL &&
         korvel_options_set(options, "qwen3_asr.forced_aligner_model_path", args->aligner) != KORVEL_OK) ||
        (args->vad != NULL && korvel_options_set(options, "qwen3_asr.vad_model_path", args->vad) != KORVEL_OK)) {
        rc = fail("korvel_options_set");
        goto done;
    }
    if (load_model(args, &registry, &model) != 0) goto done;
    /* The task name from the command line ("vad" or "asr") is passed straight through as the
       session's task, and --stream selects "streaming" over "offline". */
    if (korvel_session_create(model, args->task, args->streaming ? "streaming" : "offline", &params, options,
                              &session) != KORVEL_OK) {
        rc = fail("korvel_session_create");
        goto done;
    }
    if (asr) {
        rc = args->streaming ? asr_stream(session, &audio, args) : asr_offline(session, &audio, args);
    } else {
        rc = args->streaming ? run_stream(session, &audio) : run_offline(session, &audio);
    }
/* Frees in reverse order of creation: session, then model, then registry, then options and
   samples. */
done:
    korvel_session_free(session);
    korvel_model_free(model);
    korvel_registry_free(registry);
    korvel_options_free(options);
    free(audio.samples);
    return rc;
}

/* Word times take two more packages and an offline run: a flag that would do
 * nothing, or a run that would fail once the model is loaded, is a mistake on
 * the command line. */
static int check_timestamp_flags(const HostArgs* args) {
    /* Without --timestamps, --aligner or --vad alone is a mistake. With it, --stream is refused
       and both packages are required. When both are missing, the message reads "--timestamps needs
       " followed by kAligner, " and " and kVad, 146 characters that fit in missing. */
    static const char kAligner[] = "--aligner PACKAGE (a Qwen3 forced-aligner package, which times the words)";
    static const char kVad[] = "--vad PACKAGE (a Silero VAD package, which cuts the audio at speech)";
    char missing[256];
    if (!args->timestamps) {
        if (args->aligner != NULL) return usage_error("--aligner is used only with --timestamps", NULL);
        if (args->vad != NULL) return usage_error("--vad is used only with --timestamps", NULL);
        return 0;
    }
    if (args->streaming) return usage_error("--timestamps cannot be used with --stream: a stream gives no words", NULL);
    if (args->aligner != NULL && args->vad != NULL) return 0;
    snprintf(missing, sizeof missing, "%s%s%s", args->aligner == NULL ? kAligner : "",
             args->aligner == NULL && args->vad == NULL ? " and " : "", args->vad == NULL ? kVad : "");
    return usage_error("--timestamps needs ", missing);
}

/* Reads argv into `args`; on a mistake prints it with the usage and returns 2. */
static int parse_args(int argc, char** argv, HostArgs* args) {
    /* Holds up to three non-option arguments in order: task, model, WAV. A lone "-" counts as one,
       because an option needs a second character. */
    const char* positional[3] = {NULL, NULL, NULL};
    /* Only the first asr option found is named, in the order language, timestamps, aligner, vad. */
    const char* asr_option; /* one asr option given, for the vad task's mistake */
    size_t known = 0;
    int i, count = 0;
    char error[128];
    memset(args, 0, sizeof *args);
    /* Defaults come first; options later in argv override them, and a repeated option keeps its
       last value. */
    args->threads = host_default_threads();
    for (i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        /* The next argument is taken as the value even if it starts with '-', so "--family
           --stream" sets the family to "--stream". */
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        int takes_value = strcmp(arg, "--family") == 0 || strcmp(arg, "--threads") == 0 ||
                          strcmp(arg, "--language") == 0 || strcmp(arg, "--aligner") == 0 || strcmp(arg, "--vad") == 0;
        /* A value can be missing only when the option is the last argument. */
        if (takes_value && value == NULL) return usage_error(arg, " needs a value");
        if (strcmp(arg, "--stream") == 0) {
            args->streaming = 1;
        } else if (strcmp(arg, "--timestamps") == 0) {
            args->timestamps = 1;
        } else if (strcmp(arg, "--family") == 0) {
            args->family = value;
        } else if (strcmp(arg, "--threads") == 0) {
            /* host_parse_threads fills error with what is wrong, and that text becomes the usage
               message. */
            if (host_parse_threads(value, &args->threads, error, sizeof error) != 0) return usage_error(error, NULL);
        } else if (strcmp(arg, "--language") == 0) {
            args->language = value;
        } else if (strcmp(arg, "--aligner") == 0) {
            args->aligner = value;
        } else if (strcmp(arg, "--vad") == 0) {
            args->vad = value;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return usage_error("unknown option ", arg);
        } else if (count < 3) {
            positional[count++] = arg;
        } else {
            return usage_error("unexpected argument ", arg);
        }
        /* Skips the value just consumed, so it is not read again as an option or positional. */
        if (takes_value) ++i;
    }
    /* Checks run in order: no task, unknown task, then the missing model or file. For example,
       "korvel_host asr m" reports that asr needs a MODEL and a FILE.wav. */
    if (count == 0) return usage_error("no task given", NULL);
    args->task = positional[0];
    for (known = 0; known < sizeof kTasks / sizeof kTasks[0]; ++known) {
        if (strcmp(args->task, kTasks[known].name) == 0) break;
    }
    if (known == sizeof kTasks / sizeof kTasks[0]) return usage_error("unknown task ", args->task);
    if (count < 3) return usage_error(args->task, " needs a MODEL and a FILE.wav");
    args->model = positional[1];
    args->wav = positional[2];
    /* For asr, the timestamp checks decide the result. The vad task goes on to refuse any asr
       option. */
    if (strcmp(args->task, "asr") == 0) return check_timestamp_flags(args);
    asr_option = args->language != NULL  ? "--language"
                 : args->timestamps      ? "--timestamps"
                 : args->aligner != NULL ? "--aligner"
                 : args->vad != NULL     ? "--vad"
                                         : NULL;
    if (asr_option != NULL) return usage_error(asr_option, " is an asr option; the vad task does not take it");
    return 0;
}

/* --help, -h and --version are looked for anywhere in argv before parsing, so they win over any
   other mistake. The first one found decides. Usage errors exit with 2, and failures while running
   exit with 1. */
int main(int argc, char** argv) {
    HostArgs args;
    int i;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_usage(stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("korvel_host %s\n", korvel_build_version());
            return 0;
        }
    }
    if (parse_args(argc, argv, &args) != 0) return 2;
    return run_task(&args);
}
