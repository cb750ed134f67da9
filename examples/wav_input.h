/* The example host's audio input: a WAV file read and converted to mono at
 * one rate by the library's own audio code (reader, downmix, resampler). */
#ifndef KORVEL_EXAMPLE_WAV_INPUT_H
#define KORVEL_EXAMPLE_WAV_INPUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The format of the file as stored, before conversion. */
typedef struct {
    int32_t sample_rate;
    int32_t channels;
    char encoding[64]; /* "PCM, 16-bit", "IEEE float, 32-bit", "mu-law, 8-bit", ... */
} HostWavFormat;

/* Reads `path` and converts it to mono at `rate` Hz; audio with no whole
 * frame is refused ("waveform input is empty"). On success returns 0,
 * hands out a malloc'd sample array the caller frees with free() and, when
 * `source` is not null, fills it with the file's own format. On failure
 * returns 1 and writes the reason into `error` (always terminated). */
int host_load_wav_mono(const char* path, int32_t rate, float** samples, uint64_t* frames, HostWavFormat* source,
                       char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
