/*
 * Parses a package's config.json, generation_config.json and processor or preprocessor file into
 * one Qwen3ASRConfig. parse_qwen3_asr_config sets the order. It takes the thinker object, or the
 * root on a flat layout, and parses the audio and text sections from it. On flat layouts it looks
 * up the audio start and end ids in tokenizer.json. It then lays generation and processor values
 * over these, cross-checks the mel bin count, reads the languages, and only then runs both size
 * validations. The optional readers keep their fallback when a value is absent or of the wrong
 * kind, while the required ones leave missing keys to the JSON accessors.
 */
#include "models/qwen3_asr/qwen3_asr_config.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "runtime/number_text.h"

namespace engine::models::qwen3_asr {
namespace {

using spec::JsonValue;

// Used only when config.json has no "support_languages" array; it holds 30 names, which follow
// "Auto".
const char* const kBuiltinLanguages[] = {"Chinese",  "English",    "Cantonese",  "Arabic",   "German",    "French",
                                         "Spanish",  "Portuguese", "Indonesian", "Italian",  "Korean",    "Russian",
                                         "Thai",     "Vietnamese", "Japanese",   "Turkish",  "Hindi",     "Malay",
                                         "Dutch",    "Swedish",    "Danish",     "Finnish",  "Polish",    "Czech",
                                         "Filipino", "Persian",    "Greek",      "Romanian", "Hungarian", "Macedonian"};

std::int64_t required_int(const JsonValue& object, const char* key) { return object.at(key).as_int64(); }

// Optional members keep the default unless the value has the right kind.
std::int64_t optional_int(const JsonValue& object, const char* key, std::int64_t fallback) {
    const JsonValue* value = object.find(key);
    // A value of the wrong kind is treated as absent; for example, "max_source_positions": "1500"
    // as a string keeps the default of 1500.
    return value != nullptr && value->is_number() ? value->as_int64() : fallback;
}

// Lets callers tell an absent pad id from an explicit 0, which is a real token.
bool has_int(const JsonValue& object, const char* key) {
    const JsonValue* value = object.find(key);
    return value != nullptr && value->is_number();
}

float optional_float(const JsonValue& object, const char* key, float fallback) {
    const JsonValue* value = object.find(key);
    return value != nullptr && value->is_number() ? value->as_float() : fallback;
}

std::string optional_string(const JsonValue& object, const char* key, const std::string& fallback) {
    const JsonValue* value = object.find(key);
    return value != nullptr && value->is_string() ? value->as_string() : fallback;
}

bool optional_bool(const JsonValue& object, const char* key, bool fallback) {
    const JsonValue* value = object.find(key);
    return value != nullptr && value->is_bool() ? value->as_bool() : fallback;
}

const JsonValue* optional_object(const JsonValue& object, const char* key) {
    const JsonValue* value = object.find(key);
    return value != nullptr && value->is_object() ? value : nullptr;
}

// A number gives a list of one; anything else must be an array of integers.
std::vector<std::int64_t> int_list(const JsonValue& value) {
    // So "eos_token_id": 7 and "eos_token_id": [7] both give {7}.
    if (value.is_number()) return {value.as_int64()};
    return spec::json_int64_array(value);
}

void require_size(std::int64_t value, std::int64_t low, std::int64_t high, const char* field,
                  const char* section = "audio") {
    // Both bounds are inclusive; for example, a value of 0 with low 1 throws "... must be between
    // 1 and 256, got 0".
    if (value < low || value > high) {
        throw std::runtime_error(std::string("Qwen3 ASR ") + section + " config " + field + " must be between " +
                                 std::to_string(low) + " and " + std::to_string(high) + ", got " +
                                 std::to_string(value));
    }
}

// A float setting strictly between `low` and `high` (no upper bound when
// `high` is infinite), judged as the float the graphs take: a JSON number
// beyond the float range is infinite there, a tiny one is 0.
void require_float_between(float value, float low, float high, const char* field) {
    // NaN and infinities fail isfinite, and the comparisons are strict, so a value equal to either
    // bound is refused as well.
    if (std::isfinite(value) && value > low && value < high) return;
    std::string bounds = "above " + runtime::format_stream_double(low);
    if (std::isfinite(high)) bounds += " and below " + runtime::format_stream_double(high);
    throw std::runtime_error(std::string("Qwen3 ASR text config ") + field + " must be a finite float " + bounds +
                             ", got " + runtime::format_stream_double(value));
}

}  // namespace

Qwen3ASRAudioConfig parse_qwen3_asr_audio_config(const JsonValue& object) {
    Qwen3ASRAudioConfig audio;
    audio.num_mel_bins = required_int(object, "num_mel_bins");
    audio.encoder_layers = required_int(object, "encoder_layers");
    audio.encoder_attention_heads = required_int(object, "encoder_attention_heads");
    audio.encoder_ffn_dim = required_int(object, "encoder_ffn_dim");
    audio.d_model = required_int(object, "d_model");
    audio.max_source_positions = optional_int(object, "max_source_positions", audio.max_source_positions);
    audio.n_window = required_int(object, "n_window");
    audio.n_window_infer = required_int(object, "n_window_infer");
    audio.conv_chunksize = required_int(object, "conv_chunksize");
    audio.downsample_hidden_size = required_int(object, "downsample_hidden_size");
    audio.output_dim = required_int(object, "output_dim");
    audio.activation_function = object.at("activation_function").as_string();
    // Only "gelu" is accepted; any other string stops the load.
    if (audio.activation_function != "gelu") {
        throw std::runtime_error("Qwen3 ASR currently supports gelu audio activation");
    }
    return audio;
}

Qwen3ASRTextConfig parse_qwen3_asr_text_config(const JsonValue& thinker, const JsonValue& text) {
    Qwen3ASRTextConfig config;
    config.vocab_size = required_int(text, "vocab_size");
    // classify_num is read from the thinker object and falls back to the text vocab_size.
    config.classify_num = optional_int(thinker, "classify_num", config.vocab_size);
    config.hidden_size = required_int(text, "hidden_size");
    config.intermediate_size = required_int(text, "intermediate_size");
    config.num_hidden_layers = required_int(text, "num_hidden_layers");
    config.num_attention_heads = required_int(text, "num_attention_heads");
    config.num_key_value_heads = required_int(text, "num_key_value_heads");
    // The head size defaults to a quotient, so a head count of zero or less
    // cannot stand in any package.
    if (config.num_attention_heads < 1) {
        throw std::runtime_error("Qwen3 ASR text config num_attention_heads must be positive");
    }
    // Integer division: a hidden size of 2048 with 16 heads gives 128. The later validation still
    // requires the result to be even and at least 2.
    config.head_dim = optional_int(text, "head_dim", config.hidden_size / config.num_attention_heads);
    config.max_position_embeddings = required_int(text, "max_position_embeddings");
    config.audio_token_id = required_int(thinker, "audio_token_id");
    config.audio_start_token_id = optional_int(thinker, "audio_start_token_id", 0);
    config.audio_end_token_id = optional_int(thinker, "audio_end_token_id", 0);
    config.pad_token_id = optional_int(thinker, "pad_token_id", 0);
    // The text section's pad id overrides the thinker's, and generation_config later overrides
    // both.
    config.pad_token_id = optional_int(text, "pad_token_id", config.pad_token_id);
    config.has_pad_token_id = has_int(thinker, "pad_token_id") || has_int(text, "pad_token_id");
    config.rms_norm_eps = optional_float(text, "rms_norm_eps", config.rms_norm_eps);
    config.rope_theta = optional_float(text, "rope_theta", config.rope_theta);
    if (const JsonValue* rope = optional_object(text, "rope_parameters")) {
        // A rope_theta inside "rope_parameters" overrides the top-level text value.
        config.rope_theta = optional_float(*rope, "rope_theta", config.rope_theta);
    }
    if (const JsonValue* scaling = optional_object(text, "rope_scaling")) {
        const JsonValue* section = scaling->find("mrope_section");
        // A null or absent mrope_section keeps the default {24, 20, 20}.
        if (section != nullptr && !section->is_null()) config.mrope_section = int_list(*section);
    }
    return config;
}

std::vector<std::string> read_qwen3_asr_languages(const JsonValue& root) {
    std::vector<std::string> languages{"Auto"};
    const JsonValue* listed = root.find("support_languages");
    if (listed != nullptr && listed->is_array()) {
        // A listed array replaces the built-in names entirely, so an empty array leaves only
        // "Auto".
        for (const JsonValue& name : listed->as_array()) languages.push_back(name.as_string());
        return languages;
    }
    for (const char* name : kBuiltinLanguages) languages.emplace_back(name);
    return languages;
}

std::int64_t find_added_token_id(const spec::AssetRegistry& registry, const std::string& token) {
    // tokenizer.json is read again on each call, so a flat layout reads it twice.
    const JsonValue tokenizer = registry.read_json("tokenizer_json");
    for (const JsonValue& entry : tokenizer.at("added_tokens").as_array()) {
        const JsonValue* content = entry.find("content");
        const JsonValue* id = entry.find("id");
        // Entries without a string content or a numeric id are skipped instead of failing the
        // load.
        if (content == nullptr || id == nullptr || !content->is_string() || !id->is_number()) continue;
        // The first entry whose content matches wins, even if later entries repeat the token.
        if (content->as_string() == token) return id->as_int64();
    }
    throw std::runtime_error("Qwen3 ASR tokenizer.json is missing token: " + token);
}

void validate_qwen3_asr_audio_sizes(const Qwen3ASRAudioConfig& audio) {
    constexpr std::int64_t kMaxWidth = 65536;
    constexpr std::int64_t kMaxPositionValues = std::int64_t{1} << 26;  // 256 MiB of floats
    // The attention mask holds tokens² floats, and tokens never exceed
    // max_source_positions: 16384 keeps it within 1 GiB.
    constexpr std::int64_t kMaxPositions = 16384;
    require_size(audio.num_mel_bins, 1, 4096, "num_mel_bins");
    // Without a layer the window mask feeds no node of the encoder graph.
    require_size(audio.encoder_layers, 1, 256, "encoder_layers");
    // Four channels at least: the positional table steps by ln(10000) / (d_model / 2 - 1).
    require_size(audio.d_model, 4, kMaxWidth, "d_model");
    // Heads may not exceed d_model and must divide it, so each head has a whole channel count.
    require_size(audio.encoder_attention_heads, 1, audio.d_model, "encoder_attention_heads");
    if (audio.d_model % audio.encoder_attention_heads != 0) {
        throw std::runtime_error("Qwen3 ASR audio config encoder_attention_heads must divide d_model");
    }
    require_size(audio.encoder_ffn_dim, 1, 4 * kMaxWidth, "encoder_ffn_dim");
    require_size(audio.downsample_hidden_size, 1, kMaxWidth, "downsample_hidden_size");
    require_size(audio.output_dim, 1, 4 * kMaxWidth, "output_dim");
    require_size(audio.n_window, 1, std::int64_t{1} << 20, "n_window");
    // An attention window holds whole encoder chunks of 2 * n_window frames.
    if (audio.n_window_infer < 2 * audio.n_window) {
        throw std::runtime_error("Qwen3 ASR audio config n_window_infer must be at least 2 * n_window (" +
                                 std::to_string(2 * audio.n_window) + "), got " + std::to_string(audio.n_window_infer));
    }
    // The cap is the smaller of 16384 and 2^26 / d_model: with d_model 1024 it is 16384, with
    // d_model 8192 it is 8192.
    require_size(audio.max_source_positions, 1, std::min(kMaxPositions, kMaxPositionValues / audio.d_model),
                 "max_source_positions");
}

void validate_qwen3_asr_text_sizes(const Qwen3ASRTextConfig& text) {
    constexpr std::int64_t kMaxWidth = 65536;
    constexpr std::int64_t kMaxRows = std::int64_t{1} << 24;
    // Each decoder layer adds a few dozen graph nodes; 256 layers stay far
    // inside the graphs' node budget.
    require_size(text.num_hidden_layers, 1, 256, "num_hidden_layers", "text");
    require_size(text.hidden_size, 1, kMaxWidth, "hidden_size", "text");
    require_size(text.intermediate_size, 1, 4 * kMaxWidth, "intermediate_size", "text");
    require_size(text.num_attention_heads, 1, 1024, "num_attention_heads", "text");
    // Key-value heads are shared by whole groups of attention heads, so their count must be at
    // most the head count and divide it.
    require_size(text.num_key_value_heads, 1, text.num_attention_heads, "num_key_value_heads", "text");
    if (text.num_attention_heads % text.num_key_value_heads != 0) {
        throw std::runtime_error("Qwen3 ASR text config num_key_value_heads must divide num_attention_heads");
    }
    require_size(text.head_dim, 2, 1024, "head_dim", "text");
    // Rotary positions turn pairs of channels.
    if (text.head_dim % 2 != 0) throw std::runtime_error("Qwen3 ASR text config head_dim must be even");
    require_size(text.vocab_size, 1, kMaxRows, "vocab_size", "text");
    require_size(text.classify_num, 1, kMaxRows, "classify_num", "text");
    require_size(text.max_position_embeddings, 1, kMaxRows, "max_position_embeddings", "text");
    // An epsilon of 0 or less divides by zero for a silent row, and one of 1
    // or more swamps the activations it normalises (an infinite one zeroes
    // them). Rotary pair i turns by position / theta^(2i / head_dim): with a
    // theta of 0 or less the angles are NaN or infinite, below 1 they grow
    // with i until they overflow, and at 1 every pair turns alike.
    require_float_between(text.rms_norm_eps, 0.0f, 1.0f, "rms_norm_eps");
    require_float_between(text.rope_theta, 1.0f, std::numeric_limits<float>::infinity(), "rope_theta");
}

Qwen3ASRConfig parse_qwen3_asr_config(const spec::AssetRegistry& registry) {
    Qwen3ASRConfig config;
    const JsonValue root = registry.read_json("config");
    const JsonValue* thinker = optional_object(root, "thinker_config");
    // Without "thinker_config" the root itself plays the thinker, so audio_config and text_config
    // are read from the root.
    const JsonValue& thinker_object = thinker != nullptr ? *thinker : root;
    config.flat_layout = thinker == nullptr;
    const JsonValue& audio_object = thinker_object.at("audio_config");
    const JsonValue& text_object = thinker_object.at("text_config");

    config.model_type = root.at("model_type").as_string();
    // The thinker's model_type defaults to the root's.
    config.thinker_model_type = optional_string(thinker_object, "model_type", config.model_type);
    config.model_size =
        optional_string(root, "model_size", thinker != nullptr ? config.model_type : "Qwen3-ASR-1.7B-hf");
    // The top-level classify_num defaults to 0, unlike the text section's, which defaults to the
    // vocab size.
    config.classify_num = optional_int(thinker_object, "classify_num", 0);
    config.timestamp_token_id = optional_int(root, "timestamp_token_id", 0);
    config.tie_word_embeddings = optional_bool(text_object, "tie_word_embeddings", false);
    // A root-level tie_word_embeddings overrides the text section's value.
    config.tie_word_embeddings = optional_bool(root, "tie_word_embeddings", config.tie_word_embeddings);

    config.audio = parse_qwen3_asr_audio_config(audio_object);
    config.text = parse_qwen3_asr_text_config(thinker_object, text_object);
    if (config.flat_layout) {
        // On flat layouts these ids come from tokenizer.json and replace any thinker values, and a
        // missing token throws.
        config.text.audio_start_token_id = find_added_token_id(registry, "<|audio_start|>");
        config.text.audio_end_token_id = find_added_token_id(registry, "<|audio_end|>");
    }

    const JsonValue generation = registry.read_json("generation_config");
    config.max_new_tokens = optional_int(generation, "max_new_tokens", config.max_new_tokens);
    // A pad id in generation_config wins over the thinker and text values; the flag records
    // whether any of the three files named one.
    config.text.pad_token_id = optional_int(generation, "pad_token_id", config.text.pad_token_id);
    config.text.has_pad_token_id = config.text.has_pad_token_id || has_int(generation, "pad_token_id");
    // eos_token_id is required and may be a single number or an array.
    config.text.eos_token_ids = int_list(generation.at("eos_token_id"));

    const JsonValue processor =
        registry.read_json(registry.has_file("processor_config") ? "processor_config" : "preprocessor_config");
    const JsonValue* extractor = optional_object(processor, "feature_extractor");
    // Feature settings may sit under a nested "feature_extractor" object or at the top level of
    // the processor file.
    const JsonValue& feature = extractor != nullptr ? *extractor : processor;
    const std::int64_t sampling_rate = optional_int(feature, "sampling_rate", config.feature.sampling_rate);
    // The range is checked before the value is narrowed to int32; zero and negative rates pass
    // here, and qwen3_asr_min_chunk_seconds treats them as giving no rate.
    if (sampling_rate < std::numeric_limits<std::int32_t>::min() ||
        sampling_rate > std::numeric_limits<std::int32_t>::max()) {
        throw std::runtime_error("Qwen3 ASR feature sampling_rate is outside int range");
    }
    config.feature.sampling_rate = static_cast<std::int32_t>(sampling_rate);
    config.feature.feature_size = required_int(feature, "feature_size");
    config.feature.hop_length = required_int(feature, "hop_length");
    config.feature.n_fft = required_int(feature, "n_fft");

    config.timestamp_segment_time = optional_int(processor, "timestamp_segment_time", 0);
    // An explicit 0 in the processor file counts as absent, so the root value is tried next.
    if (config.timestamp_segment_time == 0) {
        config.timestamp_segment_time = optional_int(root, "timestamp_segment_time", 0);
    }
    config.sample_rate = config.feature.sampling_rate;
    // The front end's feature_size must equal the encoder's num_mel_bins, or the encoder would
    // read feature rows of the wrong width.
    if (config.audio.num_mel_bins != config.feature.feature_size) {
        throw std::runtime_error("Qwen3 ASR frontend feature size does not match audio encoder config");
    }
    config.languages = read_qwen3_asr_languages(root);
    // Validation runs last, so a missing file or field is reported before a size out of range.
    validate_qwen3_asr_audio_sizes(config.audio);
    validate_qwen3_asr_text_sizes(config.text);
    return config;
}

}  // namespace engine::models::qwen3_asr
