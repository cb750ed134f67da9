/*
 * Aligns a transcript to its audio, giving each alignable word a start and an end time.
 * Construction reads the session options and builds the tokenizer, feature frontend, audio
 * encoder, thinker and prompt builder over the shared assets. It then releases the assets' weight
 * source. prepare must succeed before run. run computes features, builds a prompt with a slot for
 * each timestamp, encodes the audio and lets the thinker classify the prompt positions. It then
 * reads the classes at the timestamp slots, turns them into word timings and logs figures and
 * stage times. Members are initialized in declaration order, so assets_ and the option-derived
 * sizes must stay declared before the components whose initializers read them.
 */
#include "models/qwen3_asr/qwen3_forced_aligner_session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/audio_chunk_plan.h"
#include "audio/resample.h"
#include "models/qwen3_asr/qwen3_aligner_words.h"
#include "models/qwen3_asr/qwen3_asr_session_options.h"
#include "models/qwen3_asr/qwen3_asr_weight_types.h"
#include "runtime/logging.h"
#include "runtime/options.h"

namespace engine::models::qwen3_asr {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kComponent = "qwen3_forced_aligner";
constexpr std::string_view kOptionPrefix = "qwen3_forced_aligner.";
constexpr const char* kAudioEncoderArenaKey = "qwen3_forced_aligner.audio_encoder_graph_arena_mb";
constexpr const char* kPrefillArenaKey = "qwen3_forced_aligner.thinker_prefill_graph_arena_mb";
constexpr const char* kDecodeArenaKey = "qwen3_forced_aligner.thinker_decode_graph_arena_mb";
constexpr const char* kWeightContextKey = "qwen3_forced_aligner.thinker_weight_context_mb";
constexpr const char* kAudioEncoderWeightTypeKey = "qwen3_forced_aligner.audio_encoder_weight_type";
constexpr const char* kThinkerWeightTypeKey = "qwen3_forced_aligner.thinker_weight_type";
constexpr const char* kWeightTypeKey = "qwen3_forced_aligner.weight_type";
// Any option whose key starts with kOptionPrefix but is missing from this list makes the
// constructor throw. The array size must match the number of entries.
constexpr std::array<std::string_view, 7> kKnownOptions{
    kAudioEncoderArenaKey,      kPrefillArenaKey,      kDecodeArenaKey, kWeightContextKey,
    kAudioEncoderWeightTypeKey, kThinkerWeightTypeKey, kWeightTypeKey};

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Runs in assets_'s initializer, so wrong-family or timestamp-less assets are rejected before any
// component is built from them.
std::shared_ptr<const Qwen3ASRAssets> checked_assets(std::shared_ptr<const Qwen3ASRAssets> assets) {
    if (!assets) throw std::runtime_error("Qwen3 forced aligner session requires assets");
    if (assets->config.thinker_model_type != kQwen3ForcedAlignerFamily) {
        throw std::runtime_error("Qwen3 forced aligner requires qwen3_forced_aligner thinker config");
    }
    if (assets->config.timestamp_token_id < 1 || assets->config.timestamp_segment_time < 1) {
        throw std::runtime_error("Qwen3 forced aligner model is missing timestamp config");
    }
    return assets;
}

std::int32_t backend_threads(const runtime::ExecutionBackend& backend) {
    return std::max<std::int32_t>(backend.options().threads, 1);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// For example, prefix "bad" and index 3 append ` bad_index=3 bad_word="..." bad_start=S
// bad_end=E`.
void append_word_fields(std::string& line, const char* prefix, std::size_t index, const runtime::WordTiming& word) {
    const std::string p = std::string(" ") + prefix;
    line += p + "_index=" + std::to_string(index) + p + "_word=" + quoted(word.word) + p +
            "_start=" + std::to_string(word.start) + p + "_end=" + std::to_string(word.end);
}

// Collected during one run for the summary log line. limit_frames is what word times are compared
// against.
struct RunFigures {
    std::int64_t index = 0;
    std::int64_t audio_frames = 0;  // at the request's rate
    std::int64_t limit_frames = 0;  // the same audio at the model's rate
    std::int32_t sample_rate = 0;
    std::int64_t feature_frames = 0;
    std::int64_t encoder_tokens = 0;
    std::size_t prompt_tokens = 0;
    std::size_t timestamp_positions = 0;
    std::int32_t timestamp_id_min = 0;
    std::int32_t timestamp_id_max = 0;
};

void log_run(const RunFigures& f, const runtime::TextContent& text, const std::vector<runtime::WordTiming>& words,
             const std::vector<std::int32_t>& timestamp_ids) {
    // Returns early when logging is off, so no strings are built.
    if (!runtime::logging_enabled()) return;
    std::int64_t max_end = 0;
    std::size_t out_of_audio = 0;
    std::optional<std::size_t> first_bad;
    for (std::size_t k = 0; k < words.size(); ++k) {
        max_end = std::max(max_end, words[k].end);
        // A word counts as out of the audio when it starts at or after the audio's end at the
        // model's rate, or ends before frame 1. Only the first such word is kept for the context
        // fields.
        if (words[k].start >= f.limit_frames || words[k].end < 1) {
            ++out_of_audio;
            if (!first_bad) first_bad = k;
        }
    }
    std::string line =
        "qwen3_forced_aligner.run index=" + std::to_string(f.index) +
        " alignable_words=" + std::to_string(words.size()) + " audio_frames=" + std::to_string(f.audio_frames) +
        " audio_sample_rate=" + std::to_string(f.sample_rate) + " feature_frames=" + std::to_string(f.feature_frames) +
        " encoder_tokens=" + std::to_string(f.encoder_tokens) + " prompt_tokens=" + std::to_string(f.prompt_tokens) +
        " timestamp_positions=" + std::to_string(f.timestamp_positions) +
        " timestamp_id_min=" + std::to_string(f.timestamp_id_min) +
        " timestamp_id_max=" + std::to_string(f.timestamp_id_max) + " max_word_end=" + std::to_string(max_end) +
        " out_of_audio_words=" + std::to_string(out_of_audio) + " text_chars=" + std::to_string(text.text.size()) +
        " language=" + quoted(text.language);
    if (first_bad) {
        const std::size_t k = *first_bad;
        // The neighbours are added only when they exist, so a bad first or last word gets just one
        // neighbour.
        if (k > 0) append_word_fields(line, "prev", k - 1, words[k - 1]);
        append_word_fields(line, "bad", k, words[k]);
        if (k + 1 < words.size()) append_word_fields(line, "next", k + 1, words[k + 1]);
    }
    runtime::write_log(runtime::LogLevel::Info, kComponent, line);
    // Per-word lines are written only when some word fell outside the audio.
    if (out_of_audio == 0) return;
    for (std::size_t k = 0; k < words.size(); ++k) {
        std::string word_line = "qwen3_forced_aligner.word run_index=" + std::to_string(f.index) +
                                " word_index=" + std::to_string(k) + " word=" + quoted(words[k].word) +
                                " start=" + std::to_string(words[k].start) + " end=" + std::to_string(words[k].end);
        // Timestamp ids come in pairs for each word, the start at 2k and the end at 2k+1. For
        // example, word 2 needs ids[4] and ids[5], so at least 6 ids. With fewer ids the pair is
        // left out.
        if (2 * k + 1 < timestamp_ids.size()) {
            word_line += " timestamp_start_id=" + std::to_string(timestamp_ids[2 * k]) +
                         " timestamp_end_id=" + std::to_string(timestamp_ids[2 * k + 1]);
        }
        runtime::write_log(runtime::LogLevel::Info, kComponent, word_line);
    }
}

}  // namespace

// Thinker weight type falls back from the thinker key to the general weight_type key, then to
// native. The audio encoder reads only its own key.
Qwen3ForcedAlignerSession::Qwen3ForcedAlignerSession(const runtime::VoiceTaskSelection& selection,
                                                     const runtime::SessionOptions& options,
                                                     std::shared_ptr<const Qwen3ASRAssets> assets)
    : RuntimeSessionBase(options),
      selection_(selection),
      assets_(checked_assets(std::move(assets))),
      audio_encoder_arena_bytes_(read_qwen3_arena_option(options.options, kAudioEncoderArenaKey, 128)),
      thinker_prefill_arena_bytes_(read_qwen3_arena_option(options.options, kPrefillArenaKey, 256)),
      thinker_decode_arena_bytes_(read_qwen3_arena_option(options.options, kDecodeArenaKey, 256)),
      thinker_weight_context_bytes_(read_qwen3_arena_option(options.options, kWeightContextKey, 64)),
      audio_encoder_weight_type_(
          get_option_storage_type(options.options, kAudioEncoderWeightTypeKey, assets::TensorStorageType::native)),
      thinker_weight_type_(get_option_storage_type(
          options.options, kThinkerWeightTypeKey,
          get_option_storage_type(options.options, kWeightTypeKey, assets::TensorStorageType::native))),
      tokenizer_(assets_),
      frontend_(assets_),
      audio_encoder_(assets_, &backend(), audio_encoder_arena_bytes_, audio_encoder_weight_type_),
      thinker_(make_qwen3_asr_thinker(assets_, &backend(), thinker_prefill_arena_bytes_, thinker_decode_arena_bytes_,
                                      thinker_weight_context_bytes_, thinker_weight_type_)),
      prompt_builder_(assets_, tokenizer_) {
    // These checks run after every member initializer, so the components and their weights are
    // already built when an unsupported task, mode, weight type or option is rejected.
    if (selection_.task != runtime::VoiceTaskKind::Alignment) {
        throw std::runtime_error("Qwen3 forced aligner only supports VoiceTaskKind::Alignment");
    }
    if (selection_.mode != runtime::RunMode::Offline) {
        throw std::runtime_error("Qwen3 forced aligner currently supports offline sessions");
    }
    check_qwen3_asr_audio_encoder_weight_type(audio_encoder_weight_type_, kAudioEncoderWeightTypeKey);
    check_qwen3_asr_thinker_weight_type(thinker_weight_type_, kThinkerWeightTypeKey);
    // Only keys with this component's prefix are checked; options meant for other components pass.
    for (const auto& [key, value] : options.options) {
        if (key.compare(0, kOptionPrefix.size(), kOptionPrefix) != 0) continue;
        if (std::find(kKnownOptions.begin(), kKnownOptions.end(), key) == kKnownOptions.end()) {
            throw std::runtime_error("unknown Qwen3 forced aligner session option: " + key);
        }
    }
    // Every weight is on the backend now.
    assets_->weights->release();
}

void Qwen3ForcedAlignerSession::prepare(const runtime::RequestContract& contract) {
    begin_prepare();
    // run needs the session marked prepared, and that happens only when both contracts are
    // present.
    if (!contract.audio || !contract.text) {
        throw std::runtime_error("Qwen3 forced aligner prepare() requires audio and transcript contracts");
    }
    mark_prepared();
}

runtime::VoiceTaskResult Qwen3ForcedAlignerSession::run(const runtime::VoiceTaskRequest& request) {
    require_prepared("Qwen3 forced aligner run()");
    const audio::AudioChunkMode chunk_mode = audio::read_audio_chunk_mode(request.options);
    // Only Auto and None are accepted. Any explicit chunking is refused because each request must
    // pair the audio with its own transcript.
    if (chunk_mode != audio::AudioChunkMode::Auto && chunk_mode != audio::AudioChunkMode::None) {
        throw std::runtime_error(
            "Qwen3 forced aligner does not support standalone audio chunking; chunk audio before ASR so each aligner "
            "request receives matching audio and transcript");
    }
    if (!request.audio) throw std::runtime_error("Qwen3 forced aligner run() requires audio_input");
    // An empty transcript or language is an error. A nonempty transcript with no alignable words
    // instead returns early below with no words.
    if (!request.text || request.text->text.empty() || request.text->language.empty()) {
        throw std::runtime_error("Qwen3 forced aligner run() requires transcript text and language");
    }
    const runtime::AudioBuffer& audio = *request.audio;
    const runtime::TextContent& text = *request.text;
    RunFigures figures;
    // The index advances before the audio checks, so a request that fails validation still uses up
    // an index.
    figures.index = run_index_++;
    if (audio.channels < 1) throw std::runtime_error("Qwen3 forced aligner audio requires positive channels");
    if (audio.samples.size() % static_cast<std::size_t>(audio.channels) != 0) {
        throw std::runtime_error("Qwen3 forced aligner audio samples must be divisible by channel count");
    }
    // Frames per channel: 32000 stereo samples make 16000 frames.
    figures.audio_frames = static_cast<std::int64_t>(audio.samples.size() / static_cast<std::size_t>(audio.channels));
    figures.sample_rate = audio.sample_rate;
    const Clock::time_point wall_start = Clock::now();

    runtime::VoiceTaskResult result;
    // The input text is returned unchanged; words are filled only when alignment runs.
    result.text = text;
    if (!has_alignable_words(text.text, text.language)) {
        if (runtime::logging_enabled()) {
            runtime::write_log(runtime::LogLevel::Info, kComponent,
                               "qwen3_forced_aligner.run index=" + std::to_string(figures.index) +
                                   " alignable_words=0 audio_frames=" + std::to_string(figures.audio_frames) +
                                   " audio_sample_rate=" + std::to_string(figures.sample_rate) + " text_chars=" +
                                   std::to_string(text.text.size()) + " language=" + quoted(text.language));
        }
        runtime::log_trace_i64("qwen3_forced_aligner.alignable_words", 0);
        runtime::log_timing_f64("session.wall_ms", elapsed_ms(wall_start));
        return result;
    }

    Clock::time_point stage = Clock::now();
    const Qwen3ASRAudioFeatures features =
        frontend_.compute(audio, static_cast<std::size_t>(backend_threads(backend())));
    const double frontend_ms = elapsed_ms(stage);
    figures.feature_frames = features.n_frames;
    figures.encoder_tokens = features.audio_token_count;

    stage = Clock::now();
    // The prompt is sized by the frontend's audio token count, so its audio placeholders line up
    // with the encoder's embedding rows.
    const AlignerPrompt prompt = prompt_builder_.build(text.text, text.language, features.audio_token_count);
    const double prompt_ms = elapsed_ms(stage);
    figures.prompt_tokens = prompt.token_ids.size();
    figures.timestamp_positions = prompt.timestamp_positions.size();

    stage = Clock::now();
    const AudioEmbeddings embeddings = audio_encoder_.encode(features);
    const double encoder_ms = elapsed_ms(stage);

    stage = Clock::now();
    const std::vector<std::int32_t> classes = thinker_->classify(prompt.thinker_prompt(), embeddings);
    const double thinker_ms = elapsed_ms(stage);

    stage = Clock::now();
    std::vector<std::int32_t> timestamp_ids;
    timestamp_ids.reserve(prompt.timestamp_positions.size());
    for (const std::int32_t position : prompt.timestamp_positions) {
        // Every timestamp position must index the classifier output; a position outside it ends
        // the run with an error rather than reading past the vector.
        if (position < 0 || static_cast<std::size_t>(position) >= classes.size()) {
            throw std::runtime_error("Qwen3 forced aligner timestamp position out of range");
        }
        timestamp_ids.push_back(classes[static_cast<std::size_t>(position)]);
    }
    // The min and max are only for the log and stay 0 when there are no timestamp positions.
    if (!timestamp_ids.empty()) {
        figures.timestamp_id_min = *std::min_element(timestamp_ids.begin(), timestamp_ids.end());
        figures.timestamp_id_max = *std::max_element(timestamp_ids.begin(), timestamp_ids.end());
    }
    const auto clamp_option = runtime::find_option_string(request.options, {"clamp_timestamps_to_audio"});
    // Clamping is off unless the request option is present and parses as true.
    const bool clamp = clamp_option && runtime::parse_bool_option(*clamp_option, "clamp_timestamps_to_audio");
    // Word times are positions at the model's rate, so the audio length they
    // are clamped to is taken at that rate too.
    const std::int32_t model_rate = assets_->config.sample_rate;
    // Uses the request length as is when the rates match or the request rate is not positive.
    // Otherwise it takes the resampled length: for example, 48000 frames at 48000 Hz with a 16000
    // Hz model rate give a limit of about 16000.
    figures.limit_frames = audio.sample_rate == model_rate || audio.sample_rate < 1
                               ? figures.audio_frames
                               : static_cast<std::int64_t>(audio::expected_resample_length(
                                     static_cast<std::uint64_t>(figures.audio_frames), audio.sample_rate, model_rate));
    // Word times are positions at the model's rate, bounded by limit_frames when clamping is on.
    result.words =
        timestamps_to_word_timings(*assets_, prompt.words, timestamp_ids, model_rate, figures.limit_frames, clamp);
    const double postprocess_ms = elapsed_ms(stage);

    // Logged after the words exist, so out-of-audio words can be counted. session.wall_ms covers
    // the whole run, including postprocessing.
    log_run(figures, text, result.words, timestamp_ids);
    runtime::log_timing_f64("qwen3_forced_aligner.frontend_ms", frontend_ms);
    runtime::log_timing_f64("qwen3_forced_aligner.prompt_ms", prompt_ms);
    runtime::log_timing_f64("qwen3_forced_aligner.audio_encoder_ms", encoder_ms);
    runtime::log_timing_f64("qwen3_forced_aligner.thinker_ms", thinker_ms);
    runtime::log_timing_f64("qwen3_forced_aligner.postprocess_ms", postprocess_ms);
    runtime::log_trace_i64("qwen3_forced_aligner.prompt_tokens", static_cast<std::int64_t>(figures.prompt_tokens));
    runtime::log_trace_i64("qwen3_forced_aligner.audio_frames", figures.feature_frames);
    runtime::log_timing_f64("session.wall_ms", elapsed_ms(wall_start));
    return result;
}

}  // namespace engine::models::qwen3_asr
