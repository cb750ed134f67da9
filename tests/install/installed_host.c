/* A host built against an installed korvel (pkg-config or the CMake package):
 * prints the versions, loads a Silero VAD package and prints the speech
 * segments of a 16 kHz mono 16-bit PCM WAV file, in seconds, as the example
 * host does. It reads the WAV file itself, so that nothing but the installed
 * library and header is used. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <korvel.h>

#include "pcm16_wav.h"

static int fail(const char* what) {
    fprintf(stderr, "installed host: %s failed: %s\n", what, korvel_last_error());
    return 1;
}

int main(int argc, char** argv) {
    korvel_registry* registry = NULL;
    korvel_model* model = NULL;
    korvel_session* session = NULL;
    korvel_request* request = NULL;
    korvel_result* result = NULL;
    float* samples;
    size_t i, count, frames = 0;
    int rc = 1, rate = 0;
    if (argc != 3) {
        fprintf(stderr, "usage: %s <silero vad package> <16 kHz mono 16-bit WAV file>\n", argv[0]);
        return 2;
    }
    printf("korvel %s (ABI %d), %zu tasks\n", korvel_build_version(), korvel_abi_version(), korvel_task_count());
    if ((samples = read_pcm16_mono_wav(argv[2], &frames, &rate)) == NULL || rate != 16000) {
        fprintf(stderr, "installed host: %s is not a 16 kHz mono 16-bit PCM WAV file\n", argv[2]);
        free(samples);
        return 1;
    }

    if (korvel_registry_create(NULL, &registry) != KORVEL_OK) {
        rc = fail("korvel_registry_create");
    } else if (korvel_model_load(registry, argv[1], NULL, NULL, &model) != KORVEL_OK) {
        rc = fail("korvel_model_load");
    } else if (korvel_session_create(model, "vad", "offline", NULL, NULL, &session) != KORVEL_OK) {
        rc = fail("korvel_session_create");
    } else if ((request = korvel_request_create()) == NULL) {
        rc = fail("korvel_request_create");
    } else if (korvel_request_set_audio(request, samples, frames, 16000, 1) != KORVEL_OK) {
        rc = fail("korvel_request_set_audio");
    } else if (korvel_session_run(session, request, &result) != KORVEL_OK) {
        rc = fail("korvel_session_run");
    } else {
        count = korvel_result_segment_count(result);
        printf("model: %s\n", korvel_model_family(model));
        printf("speech segments (%zu):\n", count);
        for (i = 0; i < count; ++i) {
            int64_t start = 0, end = 0;
            korvel_result_segment(result, i, &start, &end, NULL, NULL);
            printf("  %8.3f s - %8.3f s\n", (double)start / 16000.0, (double)end / 16000.0);
        }
        rc = 0;
    }
    korvel_result_free(result);
    korvel_request_free(request);
    korvel_session_free(session);
    korvel_model_free(model);
    korvel_registry_free(registry);
    free(samples);
    return rc;
}
