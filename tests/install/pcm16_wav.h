/* Reading a mono 16-bit PCM WAV file in the C hosts of the tests, which use
 * nothing of korvel but its public header and library. */
#ifndef KORVEL_TESTS_PCM16_WAV_H
#define KORVEL_TESTS_PCM16_WAV_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned pcm16_wav_le(const unsigned char* bytes, int count) {
    unsigned value = 0;
    int i;
    for (i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

/* The samples of a mono 16-bit PCM WAV file as floats, their count and the
 * sample rate; NULL when the file is anything else. */
static float* read_pcm16_mono_wav(const char* path, size_t* frames, int* rate) {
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
        unsigned size = pcm16_wav_le(chunk + 4, 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            if (fread(format, 1, 16, file) != 16) break;
            format_ok =
                pcm16_wav_le(format, 2) == 1 && pcm16_wav_le(format + 2, 2) == 1 && pcm16_wav_le(format + 14, 2) == 16;
            *rate = (int)pcm16_wav_le(format + 4, 4);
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
                    int value = (int)pcm16_wav_le(bytes + 2 * i, 2);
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

#endif
