/*
 * Builds the Qwen3 ASR recognition session and routes offline runs and streaming calls to one
 * per-chunk transcriber. Member initializers check the assets and the options before any component
 * loads; the body then loads the optional forced aligner and releases the host copy of the
 * weights. An offline run gives run_qwen3_asr_offline a context of lambdas bound to this session,
 * while streaming calls forward to stream_, which holds its own transcriber lambda. Every entry
 * point except end_stream needs prepare() first, and mode checks keep offline and streaming calls
 * apart. A chunk goes through front end, prompt, encoder, thinker and parser, and the aligner then
 * replaces its words when timestamps are asked.
 */
#include "models/qwen3_asr/qwen3_asr_session.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <utility>

#include "models/qwen3_asr/qwen3_aligner_words.h"
#include "models/qwen3_asr/qwen3_forced_aligner_session.h"
#include "runtime/logging.h"
#include "runtime/request_contract.h"
#include "spec/failure_naming_path.h"

namespace engine::models::qwen3_asr {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds as a double on the steady clock, so wall-clock adjustments cannot skew the
// stage timings.
double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Runs in assets_'s initializer, so every later initializer that reads assets_ sees a non-null
// package that is not a forced aligner.
std::shared_ptr<const Qwen3ASRAssets> take_assets(std::shared_ptr<const Qwen3ASRAssets> assets) {
    if (!assets) throw std::runtime_error("Qwen3 ASR session requires assets");
    // A forced aligner's thinker outputs timestamp classes, not text.
    if (assets->config.thinker_model_type == kQwen3ForcedAlignerFamily) {
        throw std::runtime_error(
            "Qwen3 ASR cannot transcribe with a Qwen3 forced aligner package; give it as "
            "qwen3_asr.forced_aligner_model_path to a Qwen3 ASR session");
    }
    return assets;
}

// Options are read (and refused) before anything is loaded.
Qwen3ASRSessionOptions checked_options(const runtime::VoiceTaskSelection& selection,
                                       const runtime::SessionOptions& options) {
    // The options are read before the selection is checked, so a bad or unknown option is reported
    // even when the task or mode is wrong too.
    Qwen3ASRSessionOptions read = read_qwen3_asr_session_options(options);
    if (selection.task != runtime::VoiceTaskKind::Asr) {
        throw std::runtime_error("Qwen3 ASR only supports VoiceTaskKind::Asr");
    }
    // Both modes pass here; each entry point then checks for its own mode.
    if (selection.mode != runtime::RunMode::Offline && selection.mode != runtime::RunMode::Streaming) {
        throw std::runtime_error("Qwen3 ASR supports offline and streaming sessions");
    }
    return read;
}

// The request text's language and the "language" option, before any work:
// either may reach the prompt, and the text's language may come back in the
// result.
void check_request_languages(const Qwen3ASRTextTokenizer& tokenizer, const runtime::VoiceTaskRequest& request) {
    // The text's language is checked only when the request carries text.
    if (request.text) tokenizer.check_language(request.text->language);
    if (const auto language = runtime::find_option_string(request.options, {"language"})) {
        tokenizer.check_language(*language);
    }
}

// The forced-aligner package that times a recognition session's words. A
// package that cannot be read is named by its path, once: the message would
// not otherwise tell it from the recogniser's own package.
std::shared_ptr<const Qwen3ASRAssets> load_aligner_assets(const std::filesystem::path& path) {
    try {
        return load_qwen3_asr_assets(path, kQwen3ForcedAlignerFamily);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(spec::failure_naming_path("Qwen3 ASR forced-aligner package", path, e.what()));
    }
}

// The backend's thread count, raised to at least 1: 0 or a negative count gives one FFT thread.
std::size_t fft_threads(const runtime::ExecutionBackend& backend) {
    return static_cast<std::size_t>(std::max(1, backend.options().threads));
}

}  // namespace

// Initializers run in declaration order, which this list follows: backend() comes from the base,
// built first, and the tokenizer, front end, encoder and thinker read assets_ and options_ from
// above them. stream_ comes last, so the transcriber its lambda calls is complete when it is
// built.
Qwen3ASRSession::Qwen3ASRSession(const runtime::VoiceTaskSelection& selection, const runtime::SessionOptions& options,
                                 std::shared_ptr<const Qwen3ASRAssets> assets)
    : runtime::RuntimeSessionBase(options),
      selection_(selection),
      assets_(take_assets(std::move(assets))),
      options_(checked_options(selection, options)),
      tokenizer_(assets_),
      frontend_(assets_),
      audio_encoder_(assets_, &backend(), options_.audio_encoder_arena_bytes, options_.audio_encoder_weight_type),
      thinker_(make_qwen3_asr_thinker(assets_, &backend(), options_.thinker_prefill_arena_bytes,
                                      options_.thinker_decode_arena_bytes, options_.thinker_weight_context_bytes,
                                      options_.thinker_weight_type)),
      vad_(options_.vad_model_path, options.backend),
      stream_([this](const Qwen3ASRRequestSettings& settings) { return transcribe_qwen3_asr_chunk(settings); },
              assets_->config.max_new_tokens, qwen3_asr_min_chunk_seconds(assets_->config)) {
    // The aligner loads only when a path was given; otherwise aligner_ stays null and timestamp
    // requests throw in transcribe_qwen3_asr_chunk.
    if (options_.aligner_model_path) {
        aligner_assets_ = load_aligner_assets(*options_.aligner_model_path);
        aligner_ = make_qwen3_forced_aligner_session(options_.aligner_options, aligner_assets_);
    }
    // Every weight is on the backend now.
    if (assets_->weights) assets_->weights->release();
}

// Members go in reverse order (stream, VAD session before its model, aligner,
// thinker, encoder, front end, tokenizer, assets), all before the base frees
// the backend they compute on.
Qwen3ASRSession::~Qwen3ASRSession() = default;

// Only checks that the contract has audio; mark_prepared lets the later require_prepared checks
// pass.
void Qwen3ASRSession::prepare(const runtime::RequestContract& contract) {
    if (!contract.audio) throw std::runtime_error("Qwen3 ASR prepare() requires an audio contract");
    mark_prepared();
}

// The lambdas capture this, so a context must not outlive the session. With an aligner the words
// come from it, so timestamp_rate is the aligner's sample rate; without one it is the
// recogniser's.
Qwen3ASRRunContext Qwen3ASRSession::run_context() {
    Qwen3ASRRunContext context;
    context.transcribe = [this](const Qwen3ASRRequestSettings& settings) {
        return transcribe_qwen3_asr_chunk(settings);
    };
    context.plan_vad = [this](const runtime::AudioBuffer& audio, const audio::VadAudioChunkConfig& config) {
        return vad_.plan(audio, config);
    };
    context.default_max_tokens = assets_->config.max_new_tokens;
    context.timestamp_rate = aligner_assets_ ? aligner_assets_->config.sample_rate : assets_->config.sample_rate;
    context.min_chunk_seconds = qwen3_asr_min_chunk_seconds(assets_->config);
    return context;
}

// The languages are checked before any audio work, so an unsupported language fails fast.
runtime::VoiceTaskResult Qwen3ASRSession::run(const runtime::VoiceTaskRequest& request) {
    require_prepared("Qwen3 ASR run()");
    if (selection_.mode != runtime::RunMode::Offline) {
        throw std::runtime_error("Qwen3 ASR run() requires an offline session");
    }
    check_request_languages(tokenizer_, request);
    return run_qwen3_asr_offline(request, run_context());
}

// Each stage is timed on its own; the timings are logged only when the whole call succeeds, since
// a throw skips the logging at the end.
runtime::VoiceTaskResult Qwen3ASRSession::transcribe_qwen3_asr_chunk(const Qwen3ASRRequestSettings& settings) {
    const auto started = Clock::now();
    // Fails before any audio work when timestamps are asked without a loaded aligner.
    if (settings.return_timestamps && !aligner_) {
        throw std::runtime_error(
            "Qwen3 ASR timestamp output requires --session-option "
            "qwen3_asr.forced_aligner_model_path=<path-to-Qwen3-ForcedAligner-0."
            "6B>");
    }
    auto stage = Clock::now();
    // The front end also yields audio_token_count, which sets how many audio slots the prompt
    // gets.
    const Qwen3ASRAudioFeatures features = frontend_.compute(settings.audio, fft_threads(backend()));
    const double frontend_ms = ms_since(stage);

    stage = Clock::now();
    const ThinkerPrompt prompt =
        tokenizer_.build_prompt(settings.context, settings.language, features.audio_token_count);
    const double prompt_ms = ms_since(stage);

    stage = Clock::now();
    const AudioEmbeddings embeddings = audio_encoder_.encode(features);
    const double encoder_ms = ms_since(stage);

    stage = Clock::now();
    // The thinker generates at most max_tokens ids from the prompt and the encoded audio.
    const std::vector<std::int32_t> ids = thinker_->generate(prompt, embeddings, settings.max_tokens);
    const double thinker_ms = ms_since(stage);

    stage = Clock::now();
    // Parsed with the requested language; an empty one leaves the language to what the parser
    // detects.
    Qwen3ASRTranscript transcript = tokenizer_.parse_transcript(ids, settings.language);
    const double postprocess_ms = ms_since(stage);

    runtime::VoiceTaskResult result;
    result.text = runtime::TextContent{transcript.text, transcript.language};
    result.words = std::move(transcript.words);
    // The aligner runs only when timestamps are asked, the text is not empty and it has alignable
    // words; otherwise the parser's words stay.
    if (settings.return_timestamps && !transcript.text.empty() &&
        has_alignable_words(transcript.text, transcript.language)) {
        // The aligner's request needs a language, whether requested or detected.
        if (transcript.language.empty()) {
            throw std::runtime_error(
                "Qwen3 ASR timestamp output requires a "
                "requested or detected language");
        }
        runtime::VoiceTaskRequest request;
        request.audio = settings.audio;
        request.text = runtime::TextContent{transcript.text, transcript.language};
        // Chunk mode "none" makes the aligner time this piece as one unit.
        request.options["audio_chunk_mode"] = "none";
        if (settings.clamp_timestamps_to_audio) request.options["clamp_timestamps_to_audio"] = "true";
        // The aligner is prepared with this request's contract before each of its runs.
        aligner_->prepare(runtime::make_request_contract(request));
        result.words = aligner_->run(request).words;
    }

    runtime::log_timing_f64("qwen3_asr.frontend_ms", frontend_ms);
    runtime::log_timing_f64("qwen3_asr.prompt_ms", prompt_ms);
    runtime::log_timing_f64("qwen3_asr.audio_encoder_ms", encoder_ms);
    runtime::log_timing_f64("qwen3_asr.thinker_ms", thinker_ms);
    runtime::log_timing_f64("qwen3_asr.postprocess_ms", postprocess_ms);
    runtime::log_trace_u64("qwen3_asr.prompt_tokens", prompt.token_ids.size());
    runtime::log_trace_i64("qwen3_asr.audio_frames", features.n_frames);
    // The wall time covers the whole call, alignment included.
    runtime::log_timing_f64("session.wall_ms", ms_since(started));
    return result;
}

// Languages are checked before stream_ starts, so a bad language leaves the stream unstarted.
void Qwen3ASRSession::start_stream(const runtime::VoiceTaskRequest& request) {
    require_prepared("Qwen3 ASR start_stream()");
    if (selection_.mode != runtime::RunMode::Streaming) {
        throw std::runtime_error("Qwen3 ASR start_stream() requires a streaming session");
    }
    check_request_languages(tokenizer_, request);
    stream_.start(request);
}

void Qwen3ASRSession::set_event_callback(runtime::StreamEventCallback callback) {
    stream_.set_event_callback(std::move(callback));
}

// Unlike end_stream, reset needs a prepared session.
void Qwen3ASRSession::reset() {
    require_prepared("Qwen3 ASR reset()");
    end_stream();
}

// No prepared or mode check, so it can be called at any time.
void Qwen3ASRSession::end_stream() { stream_.reset(); }

runtime::VoiceTaskStreamEvent Qwen3ASRSession::process_audio_chunk(const runtime::StreamAudioChunk& chunk) {
    require_prepared("Qwen3 ASR process_audio_chunk()");
    if (selection_.mode != runtime::RunMode::Streaming) {
        throw std::runtime_error("Qwen3 ASR process_audio_chunk() requires a streaming session");
    }
    return stream_.push(chunk);
}

runtime::VoiceTaskResult Qwen3ASRSession::finalize() {
    require_prepared("Qwen3 ASR finalize()");
    if (selection_.mode != runtime::RunMode::Streaming) {
        throw std::runtime_error("Qwen3 ASR finalize() requires a streaming session");
    }
    return stream_.finalize();
}

// The aligner session is always an offline alignment session, whatever the recogniser's own mode.
std::unique_ptr<runtime::IOfflineVoiceTaskSession> make_qwen3_forced_aligner_session(
    const runtime::SessionOptions& options, std::shared_ptr<const Qwen3ASRAssets> assets) {
    return std::make_unique<Qwen3ForcedAlignerSession>(
        runtime::VoiceTaskSelection{runtime::VoiceTaskKind::Alignment, runtime::RunMode::Offline}, options,
        std::move(assets));
}

}  // namespace engine::models::qwen3_asr
