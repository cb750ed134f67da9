// The configuration of a Qwen3 ASR (or Qwen3 forced-aligner) package, read
// from its config.json, generation_config.json and processor file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "spec/asset_registry.h"
#include "spec/json_value.h"

namespace engine::models::qwen3_asr {

struct Qwen3ASRFeatureConfig {
    std::int32_t sampling_rate = 16000;
    std::int64_t feature_size = 128;
    std::int64_t hop_length = 160;
    std::int64_t n_fft = 400;
};

struct Qwen3ASRAudioConfig {
    std::int64_t num_mel_bins = 128;
    std::int64_t encoder_layers = 0;
    std::int64_t encoder_attention_heads = 0;
    std::int64_t encoder_ffn_dim = 0;
    std::int64_t d_model = 0;
    std::int64_t max_source_positions = 1500;
    std::int64_t n_window = 100;
    std::int64_t n_window_infer = 400;
    std::int64_t conv_chunksize = 500;
    std::int64_t downsample_hidden_size = 0;
    std::int64_t output_dim = 0;
    std::string activation_function = "gelu";
};

struct Qwen3ASRTextConfig {
    std::int64_t vocab_size = 0;
    std::int64_t classify_num = 0;
    std::int64_t hidden_size = 0;
    std::int64_t intermediate_size = 0;
    std::int64_t num_hidden_layers = 0;
    std::int64_t num_attention_heads = 0;
    std::int64_t num_key_value_heads = 0;
    std::int64_t head_dim = 0;
    std::int64_t max_position_embeddings = 0;
    std::int64_t audio_token_id = 0;
    std::int64_t audio_start_token_id = 0;
    std::int64_t audio_end_token_id = 0;
    std::int64_t pad_token_id = 0;
    // Whether any package file names pad_token_id: without one, no generated id
    // is taken for padding (0 is a real token).
    bool has_pad_token_id = false;
    std::vector<std::int64_t> eos_token_ids;
    float rms_norm_eps = 1e-6f;
    float rope_theta = 5000000.0f;
    std::vector<std::int64_t> mrope_section{24, 20, 20};
};

struct Qwen3ASRConfig {
    std::string model_type;
    std::string thinker_model_type;
    std::string model_size;
    std::int32_t sample_rate = 16000;
    std::int64_t max_new_tokens = 512;
    std::int64_t classify_num = 0;
    std::int64_t timestamp_token_id = 0;
    std::int64_t timestamp_segment_time = 0;
    bool flat_layout = false;  // config.json has no "thinker_config" object
    bool tie_word_embeddings = false;
    Qwen3ASRFeatureConfig feature;
    Qwen3ASRAudioConfig audio;
    Qwen3ASRTextConfig text;
    std::vector<std::string> languages;  // "Auto" first
};

// Reads "config", "generation_config" and the processor file of the registry.
// After the package's own rules, the audio encoder and thinker sizes are
// checked so that nothing built from them can divide by zero, allocate without
// bound or make a graph with an input no node reads.
Qwen3ASRConfig parse_qwen3_asr_config(const spec::AssetRegistry& registry);
Qwen3ASRAudioConfig parse_qwen3_asr_audio_config(const spec::JsonValue& object);
// `thinker` is the "thinker_config" object (or the root), `text` its "text_config".
Qwen3ASRTextConfig parse_qwen3_asr_text_config(const spec::JsonValue& thinker, const spec::JsonValue& text);
// "Auto", then "support_languages" or the built-in list of 30 names.
std::vector<std::string> read_qwen3_asr_languages(const spec::JsonValue& root);
// The id of an added token of the registry's tokenizer.json.
std::int64_t find_added_token_id(const spec::AssetRegistry& registry, const std::string& token);
// Throws "Qwen3 ASR audio config <field> ..." for sizes the audio encoder cannot use.
void validate_qwen3_asr_audio_sizes(const Qwen3ASRAudioConfig& audio);
// Throws "Qwen3 ASR text config <field> ..." for thinker sizes the decoder
// graphs cannot take (zero, beyond the node budget or past int ranges), and
// unless rms_norm_eps is a finite float above 0 and below 1 and rope_theta a
// finite float above 1.
void validate_qwen3_asr_text_sizes(const Qwen3ASRTextConfig& text);

}  // namespace engine::models::qwen3_asr
