/* A host built against an installed korvel (pkg-config or the CMake package):
 * prints the versions, loads a Silero VAD package and runs voice-activity
 * detection over one second of a 440 Hz tone followed by one of silence. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <korvel.h>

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
    float samples[32000];
    size_t i;
    int rc = 1;
    if (argc != 2) {
        fprintf(stderr, "usage: %s <silero vad package>\n", argv[0]);
        return 2;
    }
    printf("korvel %s (ABI %d), %zu tasks\n", korvel_build_version(), korvel_abi_version(), korvel_task_count());
    for (i = 0; i < 32000; ++i)
        samples[i] = i < 16000 ? 0.5f * (float)sin(2.0 * 3.14159265358979 * 440.0 * (double)i / 16000.0) : 0.0f;

    if (korvel_registry_create(NULL, &registry) != KORVEL_OK) return fail("korvel_registry_create");
    if (korvel_model_load(registry, argv[1], NULL, NULL, &model) != KORVEL_OK) {
        rc = fail("korvel_model_load");
    } else if (korvel_session_create(model, "vad", "offline", NULL, NULL, &session) != KORVEL_OK) {
        rc = fail("korvel_session_create");
    } else if ((request = korvel_request_create()) == NULL) {
        rc = fail("korvel_request_create");
    } else if (korvel_request_set_audio(request, samples, 32000, 16000, 1) != KORVEL_OK) {
        rc = fail("korvel_request_set_audio");
    } else if (korvel_session_run(session, request, &result) != KORVEL_OK) {
        rc = fail("korvel_session_run");
    } else {
        printf("model %s: %zu speech segments\n", korvel_model_family(model), korvel_result_segment_count(result));
        rc = 0;
    }
    korvel_result_free(result);
    korvel_request_free(request);
    korvel_session_free(session);
    korvel_model_free(model);
    korvel_registry_free(registry);
    return rc;
}
