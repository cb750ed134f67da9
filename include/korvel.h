/* korvel: speech and audio inference runtime, C interface.
 *
 * Conventions:
 * - Fallible functions return a status (korvel_status); on failure the
 *   calling thread's last error (korvel_last_error) holds the message.
 * - Out-parameters are optional unless stated otherwise: a null pointer is
 *   skipped, and nothing is written when the status is not KORVEL_OK. An
 *   out-parameter that receives a new handle (out_registry, out_model,
 *   out_session, out_result, out_event) is set to null first and holds the
 *   handle only on success.
 * - Strings and arrays handed out are borrowed from the handle they come
 *   from and stay valid until it is freed or changed by a later call. An
 *   absent text reads as "", never as null, unless stated otherwise.
 * - Free functions accept null. Handles may be freed in any order: a model
 *   keeps its registry alive, a session its model, and results and events
 *   do not depend on the session that made them. One handle must not be used
 *   from two threads at once; different handles may be used on different
 *   threads.
 * - Count, flag and text queries never fail: for a null handle they return
 *   0 or "", and they leave the last error as it was.
 * - Texts are NUL-terminated UTF-8, in and out. Texts a model produces
 *   (transcripts, their languages, words) are handed over byte for byte as
 *   the model decoded them; they are not checked or repaired, so a model
 *   that generates byte tokens which do not form valid UTF-8 (an untrained
 *   or damaged model, for one) yields texts holding those invalid bytes. A
 *   host that needs valid UTF-8 checks the text itself. (A Qwen3 ASR run
 *   with word timestamps fails instead on a text whose bytes the forced
 *   aligner cannot decode: see korvel_model_supports.)
 * - Sample positions (segments, words, speaker turns, voice-activity items)
 *   count frames (one sample of every channel) from the first frame of the
 *   audio the session analysed, at the rate the family states below; in a
 *   stream they use the numbering of start_frame in korvel_stream_push.
 *
 * Families and the audio they take through this interface (audio is
 * interleaved float samples, nominally in [-1, 1]; every sample rate must lie
 * in 1000..1536000 Hz):
 * - "silero_vad" (task "vad", offline and streaming): 16 kHz only; another
 *   rate fails with "Silero VAD 16k model only supports sample_rate=16000".
 *   Offline it mixes several channels to mono; streaming it takes mono
 *   chunks of exactly 512 frames whose start_frame values follow one another
 *   (each 512 past the one before). Segment positions are at 16 kHz.
 * - "marblenet_vad" (task "vad", offline): any rate and channel count,
 *   converted internally; segment positions are per channel at the rate of
 *   the audio handed over.
 * - "qwen3_asr" (task "asr", offline and streaming; a forced-aligner package
 *   of the same family offers task "align", offline): any rate and channel
 *   count, converted internally to the package's rate (16 kHz); word
 *   positions are at the package's rate.
 *   The "align" task times the words of a known transcript. Its request holds
 *   the audio and, as its text, the transcript with the transcript's language
 *   (korvel_request_set_text(request, transcript, language)); both are
 *   required ("Qwen3 forced aligner prepare() requires audio and transcript
 *   contracts" without either, "Qwen3 forced aligner run() requires transcript
 *   text and language" for an empty transcript or language). A transcript
 *   whose bytes do not decode fails the run: a byte that cannot begin a
 *   character (0x80 to 0xBF, 0xF8 to 0xFF) with "Qwen3 forced aligner
 *   encountered invalid UTF-8", a character cut short by the end of the text
 *   with "... truncated UTF-8", a lead byte without its continuation bytes
 *   with "... invalid UTF-8 continuation byte". Only the shape of each
 *   sequence is checked: overlong forms, encoded surrogates (0xED 0xA0 0x80)
 *   and values above U+10FFFF (lead byte 0xF4 with a second byte of 0x90 or
 *   more, and lead bytes 0xF5 to 0xF7) are accepted and read as the value
 *   they encode (an overlong space separates words like a space; a value
 *   above U+10FFFF is in no kept range below, so it is dropped).
 *   The result holds that text and language, and a word for each word of the
 *   transcript with its start and end, counted from the start of the audio at
 *   the package's rate, and score 0.0. Words are made of the characters the
 *   aligner keeps: ASCII letters and digits, the apostrophe, U+00C0 to U+02AF
 *   (Latin-1 letters, Latin Extended-A and -B, IPA), U+0370 to U+052F (Greek,
 *   Cyrillic), U+0E00 to U+0E7F (Thai), U+3040 to U+30FF (kana), U+AC00 to
 *   U+D7AF (Hangul syllables) and the CJK ideographs (U+3400 to U+4DBF,
 *   U+4E00 to U+9FFF, U+F900 to U+FAFF, U+20000 to U+2A6DF, U+2A700 to
 *   U+2CEAF). Each range is kept whole, with the signs it holds: the
 *   multiplication and division signs (U+00D7, U+00F7), the Greek question
 *   mark (U+037E), the Thai currency sign (U+0E3F), the katakana middle dot
 *   (U+30FB). Every other character is dropped: ASCII punctuation and
 *   symbols, the other punctuation and symbols (U+00A0 to U+00BF among
 *   them), and the letters of other scripts, so a transcript in Arabic,
 *   Hindi or Persian gives no words, and Vietnamese letters of U+1E00 to
 *   U+1EFF are lost ("Viet" written with U+1EC7 gives "Vit"). With the
 *   language "Chinese" or "Cantonese" (ASCII case ignored) every CJK
 *   ideograph is a word of its own and a run of the other kept characters
 *   is one word, ended by any character not kept (white space and
 *   punctuation included: "e-mail" gives "e" and "mail").
 *   With any other language the transcript is split only at spaces, tabs,
 *   line feeds and carriage returns, a dropped character splits nothing
 *   ("e-mail" gives "email"), and every CJK ideograph is split off as a word
 *   of its own. A transcript without a kept character gives no words.
 *   Request options: clamp_timestamps_to_audio (as for
 *   "asr"), and audio_chunk_mode only auto or none (the audio is timed whole);
 *   session options: the "qwen3_forced_aligner." keys listed after
 *   korvel_options_free.
 * The example host (examples/korvel_host.c) reads WAV files and converts them
 * to 16 kHz mono before handing them over, which suits every family.
 *
 * Streaming, in short, with a loaded model, a task ("vad" for Silero VAD,
 * "asr" for Qwen3 ASR) and samples holding frames frames of channels
 * interleaved floats at rate:
 *
 *     korvel_session* session = NULL;
 *     korvel_request* start = korvel_request_create();
 *     korvel_event* event = NULL;
 *     korvel_result* result = NULL;
 *     uint64_t chunk = 0, at;
 *     double seconds = 0.0;
 *     korvel_session_create(model, task, "streaming", NULL, NULL, &session);
 *     korvel_request_set_audio(start, NULL, 0, rate, channels);     // the format of the pushes, no samples
 *     korvel_stream_start(session, start);                          // request options go here too
 *     korvel_request_free(start);
 *     korvel_stream_policy(session, NULL, NULL, &chunk, &seconds);  // 512 frames, or 0 frames and 1.0 s
 *     if (chunk == 0) chunk = (uint64_t)(seconds * rate);
 *     for (at = 0; at + chunk <= frames; at += chunk) {
 *         if (korvel_stream_push(session, samples + at * channels, chunk, rate, channels, at, &event) != KORVEL_OK)
 *             break;
 *         // read the event (voice activity, new text), then:
 *         korvel_event_free(event);
 *         while (korvel_stream_next_event(session, &event) == KORVEL_OK && event != NULL)
 *             korvel_event_free(event);                             // further pending events, if any
 *     }
 *     korvel_stream_finish(session, &result);                       // what the whole stream gave
 *     korvel_result_free(result);
 *     korvel_stream_reset(session);                                 // ready for a new stream
 *     korvel_session_free(session);
 *
 * Status checks are left out above, and so are the frames after the last whole
 * chunk: Silero VAD takes chunks of exactly 512 frames only (pad the last one
 * with zeros), Qwen3 ASR a push of any length. korvel_stream_start prepares
 * the session for the request and begins a stream; a start that fails ends the
 * stream that was running, if any: it leaves the session unprepared, so
 * pushes, korvel_stream_finish and korvel_stream_reset are refused ("session
 * prepare() must be called before ...") until the session is prepared again
 * (start a new stream then). Every korvel_stream_push hands over one chunk and
 * returns the event that chunk produced (an event not taken there is dropped,
 * not queued); its start_frame is checked by Silero VAD (each chunk must
 * follow the one before: "Silero VAD streaming chunks must be contiguous"),
 * not by Qwen3 ASR, which does not read it. korvel_stream_next_event returns a
 * further pending event or, with status KORVEL_OK, null when there is none
 * (the built-in families never leave one pending). korvel_stream_finish
 * processes what is left and returns the final result: what the whole stream
 * gave (no event marks the end of a stream). A Silero VAD stream that received
 * no audio gives an empty result; a Qwen3 ASR stream fails then with "Qwen3
 * ASR finalize() requires streamed audio". korvel_stream_reset forgets the
 * stream, its completed segments included, so that the session can start
 * again.
 *
 * The audio format at the start: Qwen3 ASR needs it. Started with a null
 * request, or one without audio, korvel_stream_start fails with "Qwen3 ASR
 * prepare() requires an audio contract" (KORVEL_RUNTIME_ERROR) and begins no
 * stream; on a new session every push is then refused too. Silero VAD may be
 * started with a null request (16 kHz is assumed); a format given must be at
 * 16000 Hz ("Silero VAD 16k model only supports sample_rate=16000"), its
 * channel count is not checked.
 * Pushes in another format than the one given at the start: neither family
 * compares the pushes with the start's format. Silero VAD checks each push on
 * its own and refuses one that is not 16 kHz mono ("Silero VAD 16k model only
 * supports sample_rate=16000", "Silero VAD streaming currently requires mono
 * audio"). Qwen3 ASR takes the rate and channel count of the stream's first
 * push and refuses a later push in another format with "audio append
 * requires matching audio format" (KORVEL_RUNTIME_ERROR); a refused push
 * changes nothing, and the stream goes on with pushes in its format.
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

/* Voice-activity states reported by events (korvel_event_voice_activity);
 * a state of 2 is passed through as stored (no built-in family makes it). */
enum { KORVEL_SPEECH_START = 0, KORVEL_SPEECH_END = 1 };

/* Handles */
typedef struct korvel_registry korvel_registry;
typedef struct korvel_options korvel_options;
typedef struct korvel_model korvel_model;
typedef struct korvel_session korvel_session;
typedef struct korvel_request korvel_request;
typedef struct korvel_result korvel_result;
typedef struct korvel_event korvel_event;

/* Option scopes of model option descriptors (korvel_model_option): options
 * given when loading, when creating a session, or with a request. */
enum { KORVEL_OPTION_SCOPE_LOAD = 0, KORVEL_OPTION_SCOPE_SESSION = 1, KORVEL_OPTION_SCOPE_REQUEST = 2 };

/* Model load parameters; every field may be null (not given). family is
 * checked against the registry before anything is loaded (status
 * KORVEL_UNSUPPORTED_FAMILY when no loader has that name or alias); without
 * it every loader is asked whether it can load the path. config and weights
 * choose among several assets a package offers (Silero VAD offers no choice
 * of configuration and refuses config). model_spec names a model
 * specification file, or a folder holding <family>.json, that replaces the
 * one the family would find; it must exist. */
typedef struct korvel_model_load_params {
    const char* family;     /* family name or alias of the loader to use */
    const char* config;     /* configuration asset id */
    const char* weights;    /* weights asset id */
    const char* model_spec; /* model specification file overriding resolution */
} korvel_model_load_params;

/* Session parameters (a null record means cpu, device 0, one thread).
 * backend: "cpu", "cuda", "hip" or "rocm", "vulkan", "metal", "best" (the best
 * the library finds), exactly so spelt, or null for cpu; this build has the
 * CPU backend only. device: the device index within the backend (not used
 * for cpu and best). threads: compute threads; must be positive. */
typedef struct korvel_session_params {
    const char* backend;
    int32_t device;
    int32_t threads;
} korvel_session_params;

/* Versions: the ABI version (512) and the library version ("0.8.1"). */
KORVEL_API int korvel_abi_version(void);
KORVEL_API const char* korvel_build_version(void);

/* Status texts ("ok", "invalid argument", ..., "unknown status" for any other
 * value) and the calling thread's last error (never null, "" when none). The
 * last error is per thread; a successful fallible call clears it, a count,
 * flag or text query leaves it. The pointer stays valid until the next call
 * on the same thread that sets or clears it. */
KORVEL_API const char* korvel_status_string(int status);
KORVEL_API const char* korvel_last_error(void);

/* Task table: 14 tasks by short name ("vad", "asr", "diar", "sep", "gen",
 * "tts", "clon", "vc", "s2s", "align", "vdes", "spk", "svc", "midi" for 0 to
 * 13); sessions are created with these short names. Specification names map to
 * short names ("music", "sfx", "edit" and "audio_generation" give "gen",
 * "clone" "clon", "design" "vdes", "speaker" "spk", every other task its own
 * name). korvel_task_name returns null for an index of 14 or more;
 * korvel_task_from_spec_name returns null for null or an unknown name. */
KORVEL_API size_t korvel_task_count(void);
KORVEL_API const char* korvel_task_name(size_t index);
KORVEL_API const char* korvel_task_from_spec_name(const char* spec_name);

/* Registries: the model loaders, built in or named by a configuration file
 * (keys "families" or "loaders"). config_path may be null (every built-in
 * loader). korvel_registry_family lists the family names sorted by bytes. */
KORVEL_API int korvel_registry_create(const char* config_path, korvel_registry** out_registry);
KORVEL_API void korvel_registry_free(korvel_registry* registry);
KORVEL_API size_t korvel_registry_family_count(const korvel_registry* registry);
KORVEL_API int korvel_registry_family(const korvel_registry* registry, size_t index, const char** out_family);

/* Options: string key/value pairs, copied wherever they are used (later
 * changes do not reach models or sessions made earlier); setting a key again
 * replaces its value. korvel_options_create returns null when memory runs out. */
KORVEL_API korvel_options* korvel_options_create(void);
KORVEL_API int korvel_options_set(korvel_options* options, const char* key, const char* value);
KORVEL_API void korvel_options_free(korvel_options* options);

/* The options the built-in families read. Session options are given to
 * korvel_session_create; request options (korvel_request_set_option) to
 * korvel_session_run, or to korvel_stream_start for the whole stream. No
 * built-in family reads load options, or describes its options through
 * korvel_model_option. Keys are exact, and a key a family does not read is
 * ignored, except for two prefixes of Qwen3 ASR session options: an "asr"
 * session refuses an unknown key beginning "qwen3_asr." (an unknown request
 * option under that prefix is ignored like any other), and the forced aligner
 * refuses an unknown key beginning "qwen3_forced_aligner." in an "align"
 * session, and in an "asr" session only when it is given a forced-aligner
 * package (without one, such keys are ignored). An empty value counts as
 * absent (except for weight types). A bad value fails the call that reads it
 * (session creation; a run; a stream's start or, for Qwen3 ASR's max_tokens
 * and audio_chunk_seconds, its pushes and finish), in most cases naming the
 * key: "<key> must be a float", "<key> must be an integer", "<key> is
 * outside int range", "<key> must be true/false, yes/no, on/off, or 1/0"
 * (booleans are those lower-case words); a text without a number at its
 * start, or a number beyond the type, gives the conversion's own message
 * ("invalid stof argument", "stoll argument out of range", ...). A weight
 * type is a storage type name in any letter case (native, f32, f16, bf16,
 * q8_0, ...): an unknown name fails with "unsupported tensor storage type:
 * <name>", a type the key does not take with "<key> currently supports only
 * <the types>".
 *
 * Silero VAD. Session options; an offline request may give the detection
 * options again for its run, a stream uses the session's. No range is
 * checked. (The Silero VAD that Qwen3 ASR runs inside uses the defaults.)
 *   threshold (float, 0.5): a chunk is speech at this probability or above
 *   neg_threshold (float; when absent or negative, max(threshold - 0.15,
 *     0.01)): below it a chunk is silence
 *   min_speech_duration_ms (int, 250): offline, speech not longer than this
 *     is dropped. In a stream only the speech still open at the finish is
 *     dropped so; the segments that end during the stream are reported in
 *     events and in the finish result whatever their length
 *   min_silence_duration_ms (int, 100): the silence that ends speech
 *   speech_pad_ms (int, 30): added before and after each speech span
 *   max_speech_duration_s (float, 1e9; offline): longer speech is split
 *   min_silence_at_max_speech_ms (int, 98; offline): the shortest silence
 *     remembered as a place to split
 *   use_max_poss_sil_at_max_speech (bool, true; offline): split at the
 *     longest remembered silence
 *   silero_vad.weight_type (session only; native, f32, f16, bf16 or q8_0;
 *     default native): the storage of the weights on the backend
 *
 * MarbleNet VAD.
 *   marblenet_vad.threshold, alias threshold (request only: a session option
 *     of that name is ignored; float, 0.5; no range checked): frames of this
 *     speech probability or above are speech; the two keys with different
 *     values fail with "conflicting option values for marblenet_vad.threshold
 *     and threshold"
 *   marblenet_vad.weight_type (session; as silero_vad.weight_type)
 *
 * Qwen3 ASR, session options. Any other key beginning "qwen3_asr." fails with
 * "unknown Qwen3 ASR session option: <key>"; keys beginning
 * "qwen3_forced_aligner." (the four sizes and three weight types below under
 * that prefix) are handed to the forced aligner when a forced-aligner package
 * is given (qwen3_asr.forced_aligner_model_path), and the aligner refuses any
 * other ("unknown Qwen3 forced aligner session option: <key>"); without that
 * package they are ignored. An "align" session of a forced-aligner package reads those
 * "qwen3_forced_aligner." keys (refusing any other under that prefix) and no
 * "qwen3_asr." key.
 *   qwen3_asr.forced_aligner_model_path, alias qwen3_asr.aligner_model_path
 *     (path; none): the forced-aligner package that times words, loaded when
 *     the session is created; without it a request for timestamps fails with
 *     "Qwen3 ASR timestamp output requires --session-option
 *     qwen3_asr.forced_aligner_model_path=<path-to-Qwen3-ForcedAligner-0.6B>"
 *     once its audio is to be transcribed: when the request cuts the audio at
 *     speech, a missing VAD package (below) is reported first (the order of
 *     the checks is given at korvel_model_supports)
 *   qwen3_asr.vad_model_path (path; "assets/framework/models/silero_vad",
 *     taken relative to the process's current folder; korvel's own package
 *     is "models/silero_vad" of its source tree): the Silero VAD
 *     package that cuts audio at its speech (audio_chunk_mode "vad", or
 *     "auto" with return_timestamps), loaded by the first run that does so;
 *     when nothing is at that path, that run fails with "Qwen3 ASR
 *     voice-activity chunking needs a Silero VAD package; none at '<path>'
 *     (set the session option qwen3_asr.vad_model_path)"
 *   qwen3_asr.audio_encoder_graph_arena_mb (128),
 *   qwen3_asr.thinker_prefill_graph_arena_mb (256),
 *   qwen3_asr.thinker_decode_graph_arena_mb (256),
 *   qwen3_asr.thinker_weight_context_mb (64): MiB of graph and weight
 *     metadata, integers from 1 to 4096 ("<key> must be positive", "<key>
 *     must be at most 4096")
 *   qwen3_asr.audio_encoder_weight_type (native, f32 or f16; default native)
 *   qwen3_asr.weight_type (native, f32, f16, bf16 or q8_0; default native)
 *   qwen3_asr.thinker_weight_type (as weight_type; default its value; a bad
 *     weight_type is reported under this key)
 *
 * Qwen3 ASR, request options. The request's text (korvel_request_set_text),
 * when set, is handed to the model as context before the audio.
 *   language (text; default the language of the request's text, else
 *     detected): the language to transcribe in; "Auto" detects it. It must
 *     be valid UTF-8 without control characters, line breaks or the model's
 *     special tokens ("Qwen3 ASR language must ...")
 *   max_tokens (int from 1 to 8192; default the package's max_new_tokens):
 *     tokens generated per chunk ("Qwen3 ASR max_tokens must be positive",
 *     "Qwen3 ASR max_tokens must be at most 8192, got <n>")
 *   return_timestamps (bool, false): words with their times (offline only:
 *     korvel_stream_start refuses it with "Qwen3 ASR streaming does not
 *     support return_timestamps"); what such a run needs is listed at
 *     korvel_model_supports
 *   clamp_timestamps_to_audio (bool, false): word times kept inside the audio
 *   qwen3_asr.preserve_punctuation, alias preserve_punctuation (bool, false):
 *     with timestamps over several chunks, keep the chunks' texts instead of
 *     the words joined with spaces
 *   audio_chunk_mode (auto, fixed, vad or none; default auto): how offline
 *     audio is cut before transcription (fixed windows, speech spans, not at
 *     all); auto is vad with return_timestamps, else fixed; quiet_energy is
 *     refused, another value fails with "audio_chunk_mode must be auto,
 *     fixed, quiet_energy, vad, or none"
 *   audio_chunk_seconds, aliases audio_chunk_duration_sec,
 *     audio_chunk_duration_seconds, audio_chunk_duration (float seconds;
 *     default 30 for fixed windows and stream windows, 15 for fixed windows
 *     with return_timestamps and for speech spans): at least one audio
 *     encoder chunk, 1 s for the released models ("Qwen3 ASR
 *     audio_chunk_seconds must be at least <min> (one audio encoder chunk),
 *     got <value>", with "Qwen3 ASR streaming" in a stream) */

/* Models. params and options may be null. A model keeps its registry alive.
 * korvel_model_load loads a package (a folder or a weights file); a package
 * that cannot be loaded gives KORVEL_LOAD_FAILED (KORVEL_INVALID_ARGUMENT for
 * an invalid argument) with the reason in the last error.
 * korvel_model_family: "silero_vad", "marblenet_vad" or "qwen3_asr";
 * korvel_model_description: one sentence for people. The languages are those
 * the model names (none for the voice-activity families). */
KORVEL_API int korvel_model_load(korvel_registry* registry, const char* model_path,
                                 const korvel_model_load_params* params, const korvel_options* options,
                                 korvel_model** out_model);
KORVEL_API void korvel_model_free(korvel_model* model);
KORVEL_API const char* korvel_model_family(const korvel_model* model);
KORVEL_API const char* korvel_model_description(const korvel_model* model);
KORVEL_API size_t korvel_model_language_count(const korvel_model* model);
KORVEL_API int korvel_model_language(const korvel_model* model, size_t index, const char** out_language);
/* 1 when the model runs the task (short name) in the mode ("offline" or
 * "streaming"); 0 otherwise, also for an unknown name. Silero VAD: "vad"
 * offline and streaming; MarbleNet VAD: "vad" offline; Qwen3 ASR: "asr"
 * offline and streaming (a forced-aligner package: "align" offline).
 * The three flags below answer 1 when the model uses a request's speaker
 * reference (voice audio or voice id), uses its style condition (style
 * language, emotion, rate, pitch, energy, tags), or reports times. No
 * built-in family uses a speaker reference or a style condition (0 for all).
 * Timestamps: 1 for Silero VAD and MarbleNet VAD, whose results are timed
 * speech segments. 0 for a loaded Qwen3 ASR model (a forced-aligner
 * package as well): the recognition package times no words itself. An offline
 * "asr" session gives words with their times for a request that sets
 * "return_timestamps" to "true", and only with two more packages given as
 * session options: a forced-aligner package
 * ("qwen3_asr.forced_aligner_model_path") that times the words, and a Silero
 * VAD package ("qwen3_asr.vad_model_path"; by default
 * "assets/framework/models/silero_vad" in the process's current folder) that
 * first cuts the audio at its speech (unless the request's "audio_chunk_mode"
 * is "fixed" or "none"); korvel's own Silero VAD package is
 * "models/silero_vad" in its source tree. Such a run also needs transcripts
 * the forced aligner can decode (see the "align" task above) and, for a
 * transcript holding a word to time, a language, requested (option
 * "language" or the request text's language) or detected; else the whole run
 * fails, with "Qwen3 forced aligner encountered invalid UTF-8" (or "...
 * truncated UTF-8", "... invalid UTF-8 continuation byte") or "Qwen3 ASR
 * timestamp output requires a requested or detected language", where a run
 * without timestamps hands its texts over as decoded. When each is checked:
 * a forced-aligner package given is loaded by korvel_session_create, which
 * fails when it cannot be loaded. A run then checks, in this order:
 * (1) when it cuts the audio at its speech, the Silero VAD package, loaded
 * by the session's first such run; with nothing at its path the run fails
 * with "Qwen3 ASR voice-activity chunking needs a Silero VAD package; none
 * at '<path>' (set the session option qwen3_asr.vad_model_path)", so with
 * neither package given the error names
 * 'assets/framework/models/silero_vad'; audio in which it finds no speech gives an empty result, and
 * nothing below is checked;
 * (2) before the first chunk is transcribed, that a forced-aligner package
 * was given, else the run fails with "Qwen3 ASR timestamp output requires
 * --session-option
 * qwen3_asr.forced_aligner_model_path=<path-to-Qwen3-ForcedAligner-0.6B>";
 * (3) after each chunk is transcribed, its transcript's bytes, then, when it
 * holds a word to time, its language.
 * A streaming session gives no words. The options are listed after
 * korvel_options_free. */
KORVEL_API int korvel_model_supports(const korvel_model* model, const char* task, const char* mode);
KORVEL_API int korvel_model_supports_speaker_reference(const korvel_model* model);
KORVEL_API int korvel_model_supports_style_condition(const korvel_model* model);
KORVEL_API int korvel_model_supports_timestamps(const korvel_model* model);
/* Option descriptors: the options a model describes for a scope
 * (KORVEL_OPTION_SCOPE_*). Each has a name (the option key), a type name, a
 * text, three optional texts value1..value3 ("" when absent) and a yes/no
 * flag (0 or 1), as the family's loader fills them. The built-in families
 * describe no options here: the count is 0 for every scope, and
 * korvel_model_option gives KORVEL_INDEX_OUT_OF_RANGE. The options they read
 * are listed after korvel_options_free above.
 * korvel_model_option_count returns 0 for an unknown scope or a failure
 * without touching the last error; korvel_model_option reports them
 * ("unknown option scope"). The first query inspects the package once; both
 * change the handle, so one model must not be queried from two threads at
 * once. */
KORVEL_API size_t korvel_model_option_count(korvel_model* model, int scope);
KORVEL_API int korvel_model_option(korvel_model* model, int scope, size_t index, const char** out_name,
                                   const char** out_type, const char** out_text, const char** out_value1,
                                   const char** out_value2, const char** out_value3, int* out_flag);

/* Sessions for one task (short name) in one mode ("offline" or "streaming").
 * params and options may be null. A session keeps its model alive.
 * korvel_session_family gives the family name. An offline session takes
 * korvel_session_prepare and korvel_session_run; a streaming session
 * korvel_session_prepare and the korvel_stream_ functions (KORVEL_NOT_AVAILABLE
 * otherwise). */
KORVEL_API int korvel_session_create(korvel_model* model, const char* task, const char* mode,
                                     const korvel_session_params* params, const korvel_options* options,
                                     korvel_session** out_session);
KORVEL_API void korvel_session_free(korvel_session* session);
KORVEL_API const char* korvel_session_family(const korvel_session* session);
/* request may be null (an empty request). prepare makes the family's checks
 * of the request (audio format, options) without running it; run prepares again
 * and returns a result the caller frees with korvel_result_free. MarbleNet VAD
 * and Qwen3 ASR refuse a request without audio ("MarbleNet VAD prepare()
 * requires an audio contract", "Qwen3 ASR prepare() requires an audio
 * contract"); Silero VAD prepares such a request for 16 kHz. */
KORVEL_API int korvel_session_prepare(korvel_session* session, const korvel_request* request);
KORVEL_API int korvel_session_run(korvel_session* session, const korvel_request* request, korvel_result** out_result);

/* Streams (sessions created in streaming mode); the call sequence is at the
 * top of this file. request may be null. out_event may be null to drop the
 * event. samples: frames * channels interleaved floats at sample_rate;
 * start_frame: the stream position of the chunk's first frame. Events and
 * results belong to the caller (korvel_event_free, korvel_result_free).
 * korvel_stream_policy tells the chunking the session asks for:
 * out_chunk_samples frames per chunk (0: no fixed size) or out_chunk_seconds
 * seconds per chunk (0.0: none); Silero VAD asks for 512 frames, Qwen3 ASR
 * for 1.0 s (it decodes 30 s windows as the audio arrives; the event of a push
 * that completes a window carries the new text). out_flag_a and out_flag_b are
 * two mode values of the session, written as 1 exactly when the value is 1;
 * no meaning is defined for them and every built-in family reports 1 and 0.
 * A pushed chunk holding a NaN or infinite sample is refused with
 * KORVEL_INVALID_ARGUMENT and does not advance the stream. */
KORVEL_API int korvel_stream_start(korvel_session* session, const korvel_request* request);
KORVEL_API int korvel_stream_push(korvel_session* session, const float* samples, uint64_t frames, int sample_rate,
                                  int channels, uint64_t start_frame, korvel_event** out_event);
KORVEL_API int korvel_stream_next_event(korvel_session* session, korvel_event** out_event);
KORVEL_API int korvel_stream_finish(korvel_session* session, korvel_result** out_result);
KORVEL_API int korvel_stream_reset(korvel_session* session);
KORVEL_API int korvel_stream_policy(korvel_session* session, int* out_flag_a, int* out_flag_b,
                                    uint64_t* out_chunk_samples, double* out_chunk_seconds);

/* Requests: created empty, filled by the setters, lent to sessions only for
 * the call that receives them (a request may be changed and reused).
 * korvel_request_create returns null when memory runs out.
 * Every setter replaces what it sets, except korvel_request_add_artifact,
 * which appends. A setter that fails leaves the request as it was. The
 * built-in families read the audio and options (listed after
 * korvel_options_free), Qwen3 ASR the text too (as context, and its language
 * as the default of "language"); the voice, style and artifact setters serve
 * families not built in. */
KORVEL_API korvel_request* korvel_request_create(void);
KORVEL_API void korvel_request_free(korvel_request* request);
/* language may be null; a non-empty language also sets the option "language".
 * korvel_request_set_text_language sets only the text's language. */
KORVEL_API int korvel_request_set_text(korvel_request* request, const char* text, const char* language);
KORVEL_API int korvel_request_set_text_language(korvel_request* request, const char* language);
/* samples: frames * channels interleaved floats (may be null when frames is 0),
 * copied. sample_rate must lie in 1000..1536000 Hz and channels be positive;
 * a NaN or infinite sample is refused with KORVEL_INVALID_ARGUMENT; what each
 * family takes is at the top of this file. */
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
/* kind: 0 to 8 (a number only: no kind has a meaning of its own here);
 * out_index receives the new artifact's index. */
KORVEL_API int korvel_request_add_artifact(korvel_request* request, int kind, const char* id, const void* payload,
                                           size_t payload_bytes, size_t* out_index);
KORVEL_API int korvel_request_set_artifact_meta(korvel_request* request, size_t artifact_index, const char* key,
                                                const char* value);

/* Results. Sample positions count frames (see the top of this file);
 * KORVEL_NOT_AVAILABLE when a result has no text (korvel_result_text) or no
 * audio (korvel_result_audio), KORVEL_INDEX_OUT_OF_RANGE for an index past
 * the count.
 * - text: the transcript and its language (the language Qwen3 ASR detected,
 *   or the one the request forced; "" when none).
 * - audio, named audio: interleaved samples, frame count, rate, channels.
 * - segment: start and end (half-open) and a score. Voice-activity segments
 *   are the speech spans, with an empty text. Their score: for Silero VAD
 *   offline 1.0; in a Silero VAD stream, for the segment of an event the
 *   speech probability of the chunk that ended the speech, and for the
 *   segments of the result of korvel_stream_finish the session's threshold
 *   (option "threshold", 0.5 by default); for MarbleNet VAD the mean frame
 *   speech probability over the span.
 * - speaker turn: start, end, speaker label, score, text.
 * - word: the word (first, unlike segments and turns), start, end and a score
 *   (0.0 from the Qwen3 forced aligner).
 * - artifacts are numbered with the primary artifact (when present) first;
 *   kinds 0 to 7 are reported as stored, any other as 8; no built-in family
 *   produces artifacts. Artifact metadata is read by index in an order that
 *   stays fixed while the result lives. */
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
 * dies with the event; freeing the view does nothing): its text is the text
 * new with this event (Qwen3 ASR), its segments the speech spans that ended
 * with it (Silero VAD). korvel_event_is_final: 1 when the event is marked as
 * the last of its stream, else 0 (0 for null). Through this interface no event
 * is so marked: every event the built-in families give answers 0, and the end
 * of a stream is the result of korvel_stream_finish, not an event.
 * korvel_event_voice_activity: a state (KORVEL_SPEECH_START or
 * KORVEL_SPEECH_END), the stream position at which it happened and the speech
 * probability of the chunk that produced it. */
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
