/* A host built against an installed korvel (pkg-config or the CMake package):
 * prints the versions, loads a Silero VAD package and prints the speech
 * segments of a 16 kHz mono 16-bit PCM WAV file, in seconds, as the example
 * host does. It reads the WAV file itself, so that nothing but the installed
 * library and header is used. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <korvel.h>

static int fail(const char* what) {
    fprintf(stderr, "installed host: %s failed: %s\n", what, korvel_last_error());
    return 1;
}

static unsigned read_le(const unsigned char* bytes, int count) {
    unsigned value = 0;
    int i;
    for (i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

/* The samples of a 16 kHz mono 16-bit PCM WAV file as floats; NULL when the
 * file is anything else. */
static float* read_wav(const char* path, size_t* frames) {
    FILE* file = fopen(path, "rb");
    unsigned char header[12], chunk[8], format[16];
    int format_ok = 0;
    float* samples = NULL;
    if (file == NULL) return NULL;
    if (fread(header, 1, 12, file) != 12 || memcmp(header, "RIFF", 4) != 0 || memcmp(header + 8, "WAVE", 4) != 0) {
        fclose(file);
        return NULL;
    }
    while (fread(chunk, 1, 8, file) == 8) {
        unsigned size = read_le(chunk + 4, 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            if (fread(format, 1, 16, file) != 16) break;
            format_ok = read_le(format, 2) == 1 && read_le(format + 2, 2) == 1 && read_le(format + 4, 4) == 16000 &&
                        read_le(format + 14, 2) == 16;
            if (fseek(file, (long)(size - 16 + (size & 1)), SEEK_CUR) != 0) break;
        } else if (memcmp(chunk, "data", 4) == 0 && format_ok) {
            size_t i, count = size / 2;
            unsigned char* bytes = malloc(size + 1);
            samples = malloc((count + 1) * sizeof *samples);
            if (bytes == NULL || samples == NULL || fread(bytes, 1, count * 2, file) != count * 2) {
                free(samples);
                samples = NULL;
            } else {
                for (i = 0; i < count; ++i) {
                    int value = (int)read_le(bytes + 2 * i, 2);
                    samples[i] = (float)(value >= 32768 ? value - 65536 : value) / 32768.0f;
                }
                *frames = count;
            }
            free(bytes);
            break;
        } else if (fseek(file, (long)(size + (size & 1)), SEEK_CUR) != 0) {
            break;
        }
    }
    fclose(file);
    return samples;
}

int main(int argc, char** argv) {
    korvel_registry* registry = NULL;
    korvel_model* model = NULL;
    korvel_session* session = NULL;
    korvel_request* request = NULL;
    korvel_result* result = NULL;
    float* samples;
    size_t i, count, frames = 0;
    int rc = 1;
    if (argc != 3) {
        fprintf(stderr, "usage: %s <silero vad package> <16 kHz mono 16-bit WAV file>\n", argv[0]);
        return 2;
    }
    printf("korvel %s (ABI %d), %zu tasks\n", korvel_build_version(), korvel_abi_version(), korvel_task_count());
    if ((samples = read_wav(argv[2], &frames)) == NULL) {
        fprintf(stderr, "installed host: %s is not a 16 kHz mono 16-bit PCM WAV file\n", argv[2]);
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
