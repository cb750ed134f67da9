/* Example host: uses only the public C interface of korvel.
 *
 *   korvel_host                                  versions and the task table
 *   korvel_host vad <model> <file.wav> [--stream] speech segments of a WAV file
 *
 * The voice-activity session takes 16 kHz mono audio, so the host reads the
 * WAV file itself (PCM 8/16/24/32-bit or 32/64-bit float), averages its
 * channels and resamples it linearly, since the C interface takes audio as
 * float samples and has no file or conversion functions. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvel.h"

/* Names model specifications use beside the short task names. */
static const char* const kOtherSpecNames[] = {"music", "sfx", "edit", "audio_generation",
                                              "clone", "design", "speaker"};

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

/* ---- WAV reading and conversion to 16 kHz mono ---- */

typedef struct {
  float* samples; /* mono */
  uint64_t frames;
  int sample_rate;
} MonoAudio;

static uint32_t le16(const unsigned char* p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }
static uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }

static float decode_sample(const unsigned char* p, int bits, int is_float) {
  if (is_float && bits == 64) {
    double d;
    uint64_t u = (uint64_t)le32(p) | ((uint64_t)le32(p + 4) << 32);
    memcpy(&d, &u, 8);
    return (float)d;
  }
  if (is_float) {
    float f;
    uint32_t u = le32(p);
    memcpy(&f, &u, 4);
    return f;
  }
  switch (bits) {
    case 8: return ((float)p[0] - 128.0f) / 128.0f;
    case 16: return (float)(int16_t)le16(p) / 32768.0f;
    case 24: {
      int32_t v = (int32_t)(((uint32_t)p[0] << 8) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 24)) >> 8;
      return (float)v / 8388608.0f;
    }
    default: return (float)(int32_t)le32(p) / 2147483648.0f;
  }
}

static unsigned char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* data = NULL;
  long length;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (length = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    data = (unsigned char*)malloc(length > 0 ? (size_t)length : 1);
    if (data != NULL && fread(data, 1, (size_t)length, f) != (size_t)length) {
      free(data);
      data = NULL;
    }
    *size = (size_t)length;
  }
  fclose(f);
  return data;
}

/* Reads a WAV file and averages its channels. Returns 0 on success. */
static int read_wav_mono(const char* path, MonoAudio* out) {
  size_t size = 0, at = 12, i;
  unsigned char* data = read_file(path, &size);
  const unsigned char* fmt = NULL;
  const unsigned char* pcm = NULL;
  size_t pcm_bytes = 0;
  int format, channels, bits, is_float, bytes_per_sample;
  if (data == NULL) {
    fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  if (size < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) {
    fprintf(stderr, "%s is not a RIFF/WAVE file\n", path);
    free(data);
    return 1;
  }
  while (at + 8 <= size) {
    uint32_t chunk = le32(data + at + 4);
    size_t body = at + 8;
    if (chunk > size - body) chunk = (uint32_t)(size - body); /* truncated final chunk */
    if (memcmp(data + at, "fmt ", 4) == 0 && chunk >= 16) fmt = data + body;
    if (memcmp(data + at, "data", 4) == 0) {
      pcm = data + body;
      pcm_bytes = chunk;
    }
    at = body + chunk + (chunk & 1u);
  }
  if (fmt == NULL || pcm == NULL) {
    fprintf(stderr, "%s has no fmt or data chunk\n", path);
    free(data);
    return 1;
  }
  format = (int)le16(fmt);
  channels = (int)le16(fmt + 2);
  out->sample_rate = (int)le32(fmt + 4);
  bits = (int)le16(fmt + 14);
  if (format == 0xFFFE && le32(fmt - 4) >= 40) format = (int)le16(fmt + 24); /* extensible: sub-format */
  is_float = format == 3;
  if (!((format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
        (is_float && (bits == 32 || bits == 64))) ||
      channels <= 0 || out->sample_rate <= 0) {
    fprintf(stderr, "%s: unsupported WAV encoding (format %d, %d bits, %d channels)\n", path, format, bits,
            channels);
    free(data);
    return 1;
  }
  bytes_per_sample = bits / 8;
  out->frames = pcm_bytes / ((size_t)bytes_per_sample * (size_t)channels);
  out->samples = (float*)malloc((size_t)(out->frames > 0 ? out->frames : 1) * sizeof(float));
  if (out->samples == NULL) {
    free(data);
    return 1;
  }
  for (i = 0; i < out->frames; ++i) {
    float sum = 0.0f;
    int c;
    for (c = 0; c < channels; ++c) {
      sum += decode_sample(pcm + (i * (size_t)channels + (size_t)c) * (size_t)bytes_per_sample, bits, is_float);
    }
    out->samples[i] = sum / (float)channels;
  }
  free(data);
  return 0;
}

/* Linear-interpolation resampling to `rate`. Returns 0 on success. */
static int resample_mono(MonoAudio* audio, int rate) {
  uint64_t frames, i;
  float* out;
  if (audio->sample_rate == rate || audio->frames == 0) {
    audio->sample_rate = rate;
    return 0;
  }
  frames = (uint64_t)((double)audio->frames * rate / audio->sample_rate);
  out = (float*)malloc((size_t)(frames > 0 ? frames : 1) * sizeof(float));
  if (out == NULL) return 1;
  for (i = 0; i < frames; ++i) {
    double pos = (double)i * audio->sample_rate / rate;
    uint64_t left = (uint64_t)pos;
    double frac = pos - (double)left;
    float a = audio->samples[left < audio->frames ? left : audio->frames - 1];
    float b = audio->samples[left + 1 < audio->frames ? left + 1 : audio->frames - 1];
    out[i] = (float)(a + (b - a) * frac);
  }
  free(audio->samples);
  audio->samples = out;
  audio->frames = frames;
  audio->sample_rate = rate;
  return 0;
}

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
  if (read_wav_mono(wav_path, &audio) != 0) return 1;
  if (resample_mono(&audio, 16000) != 0) goto done;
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

int main(int argc, char** argv) {
  if (argc <= 1) return print_task_table();
  if (strcmp(argv[1], "vad") == 0 && (argc == 4 || (argc == 5 && strcmp(argv[4], "--stream") == 0))) {
    return run_vad(argv[2], argv[3], argc == 5);
  }
  {
    int help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
    fprintf(help ? stdout : stderr, "usage: %s [vad <model package or weights file> <file.wav> [--stream]]\n",
            argv[0]);
    return help ? 0 : 2;
  }
}
