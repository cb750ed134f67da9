// Tiny Qwen3 ASR (and forced-aligner) packages with the real layout, for
// tests: config.json, generation_config.json, processor_config.json,
// tokenizer.json, tokenizer_config.json and model.safetensors holding every
// audio-encoder and thinker tensor under the nested ("thinker.*") or flat
// ("model.*") names, with seeded random weights scaled so activations stay in
// range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace engine::test {

struct Qwen3ASRTestPackageOptions {
    bool flat_layout = false;   // no "thinker_config": names under "model."
    std::string dtype = "F32";  // stored type of every tensor: "F32", "F16" or "BF16"
    std::string model_type = "qwen3_asr";
    std::string family = "qwen3_asr";  // the model specification copied beside the package
    bool install_model_spec = true;    // copy model_specs/<family>.json into the package

    // Audio encoder.
    std::int64_t num_mel_bins = 16;
    std::int64_t encoder_layers = 2;
    std::int64_t encoder_attention_heads = 4;
    std::int64_t encoder_ffn_dim = 48;
    std::int64_t d_model = 32;
    std::int64_t downsample_hidden_size = 6;
    std::int64_t output_dim = 24;
    std::int64_t n_window = 50;
    std::int64_t n_window_infer = 100;
    std::int64_t max_source_positions = 1500;

    // Thinker (hidden size = output_dim).
    std::int64_t text_layers = 1;
    std::int64_t text_heads = 2;
    std::int64_t text_kv_heads = 1;
    std::int64_t text_head_dim = 12;
    std::int64_t text_intermediate = 40;
    bool tie_word_embeddings = false;

    std::int32_t sampling_rate = 16000;
    std::uint32_t seed = 7;
};

// The added tokens of the package's tokenizer (ids from 256 on, after the 256
// byte tokens), in id order.
const std::vector<std::string>& qwen3_asr_test_added_tokens();
std::int64_t qwen3_asr_test_token_id(const std::string& token);
std::int64_t qwen3_asr_test_vocab_size();

// The documents of a package, as written (tests edit them to break packages).
std::string qwen3_asr_test_config_json(const Qwen3ASRTestPackageOptions& options);
std::string qwen3_asr_test_generation_config_json();
std::string qwen3_asr_test_processor_config_json(const Qwen3ASRTestPackageOptions& options);
std::string qwen3_asr_test_tokenizer_json();
std::string qwen3_asr_test_tokenizer_config_json();

struct Qwen3ASRTestTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> values;  // before rounding to the stored type
};
// Every tensor of the package by name.
std::map<std::string, Qwen3ASRTestTensor> qwen3_asr_test_tensors(const Qwen3ASRTestPackageOptions& options);

// Writes the whole package into `directory` (created when missing).
void write_qwen3_asr_test_package(const std::filesystem::path& directory, const Qwen3ASRTestPackageOptions& options);

}  // namespace engine::test
