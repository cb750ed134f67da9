/*
 * Runs offline recognition by planning chunks, transcribing each through the context's transcribe
 * callback and merging the results. With no chunks, it returns an empty transcript when VAD ran on
 * real audio and otherwise transcribes the whole request. A single chunk keeps its own result with
 * its word timings re-mapped. Several chunks have their texts joined with spaces and their words
 * merged, and the text may be rebuilt from the words. When logging is enabled, a diagnostic line
 * is written for each chunk.
 */
#include "models/qwen3_asr/qwen3_asr_offline_run.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "audio/chunk_merge.h"
#include "runtime/logging.h"

namespace engine::models::qwen3_asr {
namespace {

runtime::VoiceTaskResult transcribe_span(const runtime::VoiceTaskRequest& request, const audio::AudioChunkSpan& span,
                                         const Qwen3ASRRunContext& context) {
    // Settings are read from the chunk request, so each transcription sees only the samples in
    // span.source.
    const runtime::VoiceTaskRequest chunk_request =
        request_with_audio(request, audio::slice_audio_chunk(*request.audio, span.source));
    return context.transcribe(read_qwen3_asr_request_settings(chunk_request, context.default_max_tokens));
}

// Words are joined with single spaces, with no leading or trailing space. An empty list gives an
// empty string.
std::string join_words(const std::vector<runtime::WordTiming>& words) {
    std::string text;
    for (const runtime::WordTiming& word : words) {
        if (!text.empty()) text += ' ';
        text += word.word;
    }
    return text;
}

void append_word_fields(std::string& line, const char* prefix, std::size_t index, const runtime::WordTiming& word) {
    const std::string p(prefix);
    line += " " + p + "_index=" + std::to_string(index) + " " + p + "_word=\"" + word.word + "\" " + p +
            "_start=" + std::to_string(word.start) + " " + p + "_end=" + std::to_string(word.end);
}

}  // namespace

// The text itself goes into `joined`; text->text stays empty here and is filled by the caller. The
// language is taken from the first chunk that has a non-empty one.
void append_chunk_text(std::string& joined, std::optional<runtime::TextContent>& text,
                       const runtime::TextContent& chunk) {
    if (!joined.empty()) joined += ' ';
    joined += chunk.text;
    if (!text) text = runtime::TextContent{std::string(), chunk.language};
    if (text->language.empty()) text->language = chunk.language;
}

void log_words_chunk(std::size_t index, std::size_t count, const audio::AudioChunkSpan& span,
                     const runtime::VoiceTaskResult& chunk, std::size_t merged_before, std::size_t merged_after,
                     std::int32_t source_rate, std::int32_t timestamp_rate) {
    if (!runtime::logging_enabled()) return;
    // The span length is converted to the timestamp rate so that word times can be compared
    // against it. For example, 48000 samples at 48 kHz with a 16 kHz timestamp rate give 16000.
    std::int64_t source_samples = span.source.end - span.source.start;
    if (source_rate != timestamp_rate && source_rate > 0) {
        source_samples = std::llround(static_cast<double>(source_samples) * timestamp_rate / source_rate);
    }
    const std::vector<runtime::WordTiming>& words = chunk.words;
    std::size_t outside = 0;
    std::size_t first_outside = words.size();
    std::int64_t max_end = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // A word counts as inside when it overlaps [0, source_samples). With 16000 samples, a word
        // at -5..100 is inside because 0 < 100. A word at 16100..16200 is outside because 16100 is
        // not below 16000.
        const bool inside = std::max<std::int64_t>(words[i].start, 0) < std::min(source_samples, words[i].end);
        if (!inside) {
            ++outside;
            if (first_outside == words.size()) first_outside = i;
        }
        // max_end starts from the first word's end, not from zero, so a list of negative ends
        // reports the largest of them.
        max_end = i == 0 ? words[i].end : std::max(max_end, words[i].end);
    }
    std::string line =
        "qwen3_asr.words_chunk index=" + std::to_string(index) + " count=" + std::to_string(count) +
        " source_start=" + std::to_string(span.source.start) + " source_end=" + std::to_string(span.source.end) +
        " keep_start=" + std::to_string(span.keep.start) + " keep_end=" + std::to_string(span.keep.end) +
        " source_sample_rate=" + std::to_string(source_rate) +
        " timestamp_sample_rate=" + std::to_string(timestamp_rate) + " raw_words=" + std::to_string(words.size()) +
        " merged_delta=" + std::to_string(merged_after - merged_before) + " outside_words=" + std::to_string(outside) +
        " source_samples=" + std::to_string(source_samples) + " max_word_end=" + std::to_string(max_end);
    if (chunk.text) line += " text_chars=" + std::to_string(chunk.text->text.size());
    if (!words.empty()) {
        line += " first_word=\"" + words.front().word + "\" first_start=" + std::to_string(words.front().start) +
                " first_end=" + std::to_string(words.front().end) + " last_word=\"" + words.back().word +
                "\" last_start=" + std::to_string(words.back().start) + " last_end=" + std::to_string(words.back().end);
    }
    // For the first word outside the span, the line also lists that word and its neighbours, where
    // they exist.
    if (first_outside < words.size()) {
        if (first_outside > 0) append_word_fields(line, "prev", first_outside - 1, words[first_outside - 1]);
        append_word_fields(line, "bad", first_outside, words[first_outside]);
        if (first_outside + 1 < words.size())
            append_word_fields(line, "next", first_outside + 1, words[first_outside + 1]);
    }
    runtime::write_log(runtime::LogLevel::Info, "qwen3_asr", line);
}

runtime::VoiceTaskResult run_qwen3_asr_offline(const runtime::VoiceTaskRequest& request,
                                               const Qwen3ASRRunContext& context) {
    const Qwen3ASRChunkPlan plan = plan_qwen3_asr_chunks(request, context.plan_vad, context.min_chunk_seconds);
    const std::vector<audio::AudioChunkSpan>& spans = plan.chunks;
    // A plan with no chunks comes from the planner's own rules. Only a VAD plan on present audio
    // is read as silence.
    if (spans.empty()) {
        if (request.audio && plan.vad) {
            // Nothing was heard.
            runtime::VoiceTaskResult silent;
            silent.text = runtime::TextContent{std::string(), request.text ? request.text->language : std::string()};
            return silent;
        }
        // With no VAD plan, the whole request goes to the transcriber in one call.
        return context.transcribe(read_qwen3_asr_request_settings(request, context.default_max_tokens));
    }
    const std::int32_t source_rate = request.audio->sample_rate;
    // A single chunk keeps its text and other fields as returned. Only its words are re-mapped
    // through the span's source and keep ranges.
    if (spans.size() == 1) {
        runtime::VoiceTaskResult result = transcribe_span(request, spans.front(), context);
        std::vector<runtime::WordTiming> words;
        audio::merge_chunk_word_timestamps(words, result.words, spans.front().source, spans.front().keep, source_rate,
                                           context.timestamp_rate);
        log_words_chunk(0, 1, spans.front(), result, 0, words.size(), source_rate, context.timestamp_rate);
        result.words = std::move(words);
        return result;
    }

    runtime::VoiceTaskResult merged;
    std::string joined;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const runtime::VoiceTaskResult chunk = transcribe_span(request, spans[i], context);
        // Chunks with missing or empty text are skipped, so `joined` never gets doubled spaces,
        // and merged.text stays unset when every chunk is empty.
        if (chunk.text && !chunk.text->text.empty()) {
            append_chunk_text(joined, merged.text, *chunk.text);
        }
        // The word count before merging gives the log line the number of words this chunk added.
        const std::size_t before = merged.words.size();
        audio::merge_chunk_word_timestamps(merged.words, chunk.words, spans[i].source, spans[i].keep, source_rate,
                                           context.timestamp_rate);
        log_words_chunk(i, spans.size(), spans[i], chunk, before, merged.words.size(), source_rate,
                        context.timestamp_rate);
    }
    if (merged.text) {
        // The text is rebuilt from the merged words only when timestamps were requested, some
        // words survived and punctuation is not preserved. Otherwise the joined chunk texts are
        // used.
        const bool rebuild = read_return_timestamps(request.options) && !merged.words.empty() &&
                             !read_preserve_punctuation(request.options);
        merged.text->text = rebuild ? join_words(merged.words) : std::move(joined);
    }
    return merged;
}

}  // namespace engine::models::qwen3_asr
