/* korvel: speech and audio inference runtime, C interface.
 *
 * Conventions:
 * - Fallible functions return a status (korvel_status); on failure the
 *   calling thread's last error (korvel_last_error) holds the message.
 * - Out-parameters are optional unless stated otherwise: a null pointer is
 *   skipped, and nothing is written when the status is not KORVEL_OK.
 * - Strings and arrays handed out are borrowed from the handle they come
 *   from and stay valid until it is freed or changed by a later call.
 * - Free functions accept null. One handle must not be used from two
 *   threads at once; different handles may be used on different threads.
 */
#ifndef KORVEL_H
#define KORVEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(KORVEL_BUILDING_LIBRARY)
#define KORVEL_API __declspec(dllexport)
#else
#define KORVEL_API __declspec(dllimport)
#endif
#else
#define KORVEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes */
typedef int korvel_status;
enum {
    KORVEL_OK = 0,
    KORVEL_INVALID_ARGUMENT = 1,
    KORVEL_UNSUPPORTED_FAMILY = 2,
    KORVEL_LOAD_FAILED = 3,
    KORVEL_RUNTIME_ERROR = 4,
    KORVEL_OUT_OF_MEMORY = 5,
    KORVEL_INDEX_OUT_OF_RANGE = 6,
    KORVEL_NOT_AVAILABLE = 7
};

/* Voice-activity states reported by events */
enum { KORVEL_SPEECH_START = 0, KORVEL_SPEECH_END = 1 };

/* Handles */
typedef struct korvel_registry korvel_registry;
typedef struct korvel_options korvel_options;
typedef struct korvel_model korvel_model;
typedef struct korvel_session korvel_session;
typedef struct korvel_request korvel_request;
typedef struct korvel_result korvel_result;
typedef struct korvel_event korvel_event;

/* Option scopes of model option descriptors */
enum { KORVEL_OPTION_SCOPE_LOAD = 0, KORVEL_OPTION_SCOPE_SESSION = 1, KORVEL_OPTION_SCOPE_REQUEST = 2 };

/* Model load parameters; every field may be null (not given). */
typedef struct korvel_model_load_params {
    const char* family;     /* family name or alias of the loader to use */
    const char* config;     /* configuration asset id */
    const char* weights;    /* weights asset id */
    const char* model_spec; /* model specification file overriding resolution */
} korvel_model_load_params;

/* Session parameters. backend: "cpu", "cuda", "hip" or "rocm", "vulkan",
 * "metal", "best", or null for cpu; threads must be positive. */
typedef struct korvel_session_params {
    const char* backend;
    int32_t device;
    int32_t threads;
} korvel_session_params;

/* Versions */
KORVEL_API int korvel_abi_version(void);
KORVEL_API const char* korvel_build_version(void);

/* Status texts and the calling thread's last error (never null, "" when none) */
KORVEL_API const char* korvel_status_string(int status);
KORVEL_API const char* korvel_last_error(void);

/* Task table: 14 tasks by short name; specification names map to short names.
 * korvel_task_name returns null for an index of 14 or more;
 * korvel_task_from_spec_name returns null for null or an unknown name. */
KORVEL_API size_t korvel_task_count(void);
KORVEL_API const char* korvel_task_name(size_t index);
KORVEL_API const char* korvel_task_from_spec_name(const char* spec_name);

/* Registries: the model loaders, built in or named by a configuration file
 * (keys "families" or "loaders"). config_path may be null. */
KORVEL_API int korvel_registry_create(const char* config_path, korvel_registry** out_registry);
KORVEL_API void korvel_registry_free(korvel_registry* registry);
KORVEL_API size_t korvel_registry_family_count(const korvel_registry* registry);
KORVEL_API int korvel_registry_family(const korvel_registry* registry, size_t index, const char** out_family);

/* Options: string key/value pairs, copied wherever they are used. */
KORVEL_API korvel_options* korvel_options_create(void);
KORVEL_API int korvel_options_set(korvel_options* options, const char* key, const char* value);
KORVEL_API void korvel_options_free(korvel_options* options);

/* Models. params and options may be null. A model keeps its registry alive. */
KORVEL_API int korvel_model_load(korvel_registry* registry, const char* model_path,
                                 const korvel_model_load_params* params, const korvel_options* options,
                                 korvel_model** out_model);
KORVEL_API void korvel_model_free(korvel_model* model);
KORVEL_API const char* korvel_model_family(const korvel_model* model);
KORVEL_API const char* korvel_model_description(const korvel_model* model);
KORVEL_API size_t korvel_model_language_count(const korvel_model* model);
KORVEL_API int korvel_model_language(const korvel_model* model, size_t index, const char** out_language);
/* 1 when the model runs the task (short name) in the mode ("offline" or "streaming"). */
KORVEL_API int korvel_model_supports(const korvel_model* model, const char* task, const char* mode);
KORVEL_API int korvel_model_supports_speaker_reference(const korvel_model* model);
KORVEL_API int korvel_model_supports_style_condition(const korvel_model* model);
KORVEL_API int korvel_model_supports_timestamps(const korvel_model* model);
KORVEL_API size_t korvel_model_option_count(korvel_model* model, int scope);
KORVEL_API int korvel_model_option(korvel_model* model, int scope, size_t index, const char** out_name,
                                   const char** out_type, const char** out_text, const char** out_value1,
                                   const char** out_value2, const char** out_value3, int* out_flag);

/* Sessions for one task (short name) in one mode ("offline" or "streaming").
 * params and options may be null. A session keeps its model alive. */
KORVEL_API int korvel_session_create(korvel_model* model, const char* task, const char* mode,
                                     const korvel_session_params* params, const korvel_options* options,
                                     korvel_session** out_session);
KORVEL_API void korvel_session_free(korvel_session* session);
KORVEL_API const char* korvel_session_family(const korvel_session* session);
/* request may be null (an empty request). */
KORVEL_API int korvel_session_prepare(korvel_session* session, const korvel_request* request);
KORVEL_API int korvel_session_run(korvel_session* session, const korvel_request* request, korvel_result** out_result);

/* Streams (sessions created in streaming mode). out_event may be null to
 * drop the event. A pushed chunk holding a NaN or infinite sample is refused
 * with KORVEL_INVALID_ARGUMENT. */
KORVEL_API int korvel_stream_start(korvel_session* session, const korvel_request* request);
KORVEL_API int korvel_stream_push(korvel_session* session, const float* samples, uint64_t frames, int sample_rate,
                                  int channels, uint64_t start_frame, korvel_event** out_event);
KORVEL_API int korvel_stream_next_event(korvel_session* session, korvel_event** out_event);
KORVEL_API int korvel_stream_finish(korvel_session* session, korvel_result** out_result);
KORVEL_API int korvel_stream_reset(korvel_session* session);
KORVEL_API int korvel_stream_policy(korvel_session* session, int* out_flag_a, int* out_flag_b,
                                    uint64_t* out_chunk_samples, double* out_chunk_seconds);

/* Requests: created empty, filled by the setters, lent to sessions.
 * korvel_request_create returns null when memory runs out.
 * A setter that fails leaves the request as it was. */
KORVEL_API korvel_request* korvel_request_create(void);
KORVEL_API void korvel_request_free(korvel_request* request);
/* language may be null; a non-empty language also sets the option "language". */
KORVEL_API int korvel_request_set_text(korvel_request* request, const char* text, const char* language);
KORVEL_API int korvel_request_set_text_language(korvel_request* request, const char* language);
/* samples: frames * channels interleaved floats (may be null when frames is 0);
 * a NaN or infinite sample is refused with KORVEL_INVALID_ARGUMENT. */
KORVEL_API int korvel_request_set_audio(korvel_request* request, const float* samples, uint64_t frames, int sample_rate,
                                        int channels);
KORVEL_API int korvel_request_set_voice_audio(korvel_request* request, const float* samples, uint64_t frames,
                                              int sample_rate, int channels);
KORVEL_API int korvel_request_set_voice_id(korvel_request* request, const char* cached_voice_id);
KORVEL_API int korvel_request_set_style_language(korvel_request* request, const char* language);
KORVEL_API int korvel_request_set_emotion(korvel_request* request, const char* emotion);
KORVEL_API int korvel_request_set_speaking_rate(korvel_request* request, float value);
KORVEL_API int korvel_request_set_pitch_shift(korvel_request* request, float value);
KORVEL_API int korvel_request_set_energy_scale(korvel_request* request, float value);
KORVEL_API int korvel_request_set_style_tag(korvel_request* request, const char* key, const char* value);
KORVEL_API int korvel_request_set_option(korvel_request* request, const char* key, const char* value);
/* values may be null when count is 0 (stores an empty list). */
KORVEL_API int korvel_request_set_option_array(korvel_request* request, const char* key, const char* const* values,
                                               size_t count);
/* kind: 0 to 8; out_index receives the new artifact's index. */
KORVEL_API int korvel_request_add_artifact(korvel_request* request, int kind, const char* id, const void* payload,
                                           size_t payload_bytes, size_t* out_index);
KORVEL_API int korvel_request_set_artifact_meta(korvel_request* request, size_t artifact_index, const char* key,
                                                const char* value);

/* Results. Sample positions count frames; artifacts are numbered with the
 * primary artifact (when present) first. */
KORVEL_API void korvel_result_free(korvel_result* result);
KORVEL_API int korvel_result_text(const korvel_result* result, const char** out_text, const char** out_language);
KORVEL_API int korvel_result_audio(const korvel_result* result, const float** out_samples, uint64_t* out_frames,
                                   int* out_sample_rate, int* out_channels);
KORVEL_API size_t korvel_result_named_audio_count(const korvel_result* result);
KORVEL_API int korvel_result_named_audio(const korvel_result* result, size_t index, const char** out_name,
                                         const float** out_samples, uint64_t* out_frames, int* out_sample_rate,
                                         int* out_channels);
KORVEL_API size_t korvel_result_segment_count(const korvel_result* result);
KORVEL_API int korvel_result_segment(const korvel_result* result, size_t index, int64_t* out_start, int64_t* out_end,
                                     float* out_score, const char** out_text);
KORVEL_API size_t korvel_result_speaker_turn_count(const korvel_result* result);
KORVEL_API int korvel_result_speaker_turn(const korvel_result* result, size_t index, int64_t* out_start,
                                          int64_t* out_end, const char** out_speaker, float* out_score,
                                          const char** out_text);
KORVEL_API size_t korvel_result_word_count(const korvel_result* result);
KORVEL_API int korvel_result_word(const korvel_result* result, size_t index, const char** out_word, int64_t* out_start,
                                  int64_t* out_end, float* out_score);
KORVEL_API size_t korvel_result_artifact_count(const korvel_result* result);
KORVEL_API int korvel_result_artifact(const korvel_result* result, size_t index, int* out_kind, const char** out_id,
                                      const uint8_t** out_payload, size_t* out_payload_bytes);
KORVEL_API size_t korvel_result_artifact_meta_count(const korvel_result* result, size_t artifact_index);
KORVEL_API int korvel_result_artifact_meta(const korvel_result* result, size_t artifact_index, size_t meta_index,
                                           const char** out_key, const char** out_value);

/* Stream events. An event is also readable as a result (its view lives and
 * dies with the event; freeing the view does nothing). */
KORVEL_API void korvel_event_free(korvel_event* event);
KORVEL_API korvel_result* korvel_event_as_result(korvel_event* event);
KORVEL_API int korvel_event_is_final(const korvel_event* event);
KORVEL_API size_t korvel_event_voice_activity_count(const korvel_event* event);
KORVEL_API int korvel_event_voice_activity(const korvel_event* event, size_t index, int* out_state, int64_t* out_sample,
                                           float* out_probability);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_H */
