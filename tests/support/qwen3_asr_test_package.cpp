/*
 * Builds a tiny model package from one options struct: five JSON documents and one tensor file, so
 * a test can change a single setting. Token ids are fixed: 256 byte tokens come first, then the
 * added tokens in list order. Every document gets its ids through qwen3_asr_test_token_id, so the
 * config, tokenizer and generation files agree. Tensors come from TensorPlan, which seeds a
 * generator from each tensor's name, so values depend only on the seed and the name, not on
 * creation order. write_qwen3_asr_test_package writes the JSON files, converts every tensor to the
 * chosen dtype, writes them into one safetensors file and can copy a model specification beside
 * them.
 */
#include "support/qwen3_asr_test_package.h"

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include "assets/safetensors_format.h"
#include "assets/tensor_codec.h"
#include "tokenizers/codepoints.h"

namespace engine::test {
namespace {

namespace fs = std::filesystem;

// Escapes the text so tokens containing quotes or control bytes survive as JSON strings.
std::string quoted(const std::string& text) { return "\"" + assets::escape_json_string(text) + "\""; }

std::string number(std::int64_t value) { return std::to_string(value); }

bool is_aligner(const Qwen3ASRTestPackageOptions& o) { return o.model_type == "qwen3_forced_aligner"; }

// The aligner's class count. It is used both as classify_num in the config and as the row count of
// the output head, so the two always agree.
std::int64_t aligner_classes() { return 64; }

// The mel rows left after three halvings, each rounding up. For example, 16 mel bins become 8,
// then 4, then 2.
std::int64_t conv_rows(std::int64_t mels) { return (((mels + 1) / 2 + 1) / 2 + 1) / 2; }

std::string audio_config_json(const Qwen3ASRTestPackageOptions& o) {
    return R"({"num_mel_bins":)" + number(o.num_mel_bins) + R"(,"encoder_layers":)" + number(o.encoder_layers) +
           R"(,"encoder_attention_heads":)" + number(o.encoder_attention_heads) + R"(,"encoder_ffn_dim":)" +
           number(o.encoder_ffn_dim) + R"(,"d_model":)" + number(o.d_model) + R"(,"max_source_positions":)" +
           number(o.max_source_positions) + R"(,"n_window":)" + number(o.n_window) + R"(,"n_window_infer":)" +
           number(o.n_window_infer) + R"(,"conv_chunksize":500,"downsample_hidden_size":)" +
           number(o.downsample_hidden_size) + R"(,"output_dim":)" + number(o.output_dim) +
           R"(,"activation_function":"gelu"})";
}

std::string text_config_json(const Qwen3ASRTestPackageOptions& o) {
    // The text hidden size is output_dim, the same width proj2 produces, so projected audio rows
    // have the text model's width.
    return R"({"vocab_size":)" + number(qwen3_asr_test_vocab_size()) + R"(,"hidden_size":)" + number(o.output_dim) +
           R"(,"intermediate_size":)" + number(o.text_intermediate) + R"(,"num_hidden_layers":)" +
           number(o.text_layers) + R"(,"num_attention_heads":)" + number(o.text_heads) + R"(,"num_key_value_heads":)" +
           number(o.text_kv_heads) + R"(,"head_dim":)" + number(o.text_head_dim) +
           R"(,"max_position_embeddings":4096,"rms_norm_eps":1e-6,"rope_theta":1000000,)" +
           R"("rope_scaling":{"mrope_section":[2,2,2]},"tie_word_embeddings":)" +
           (o.tie_word_embeddings ? "true" : "false") + "}";
}

// Writes into the caller's map by reference, so a plan must not outlive that map.
struct TensorPlan {
    std::map<std::string, Qwen3ASRTestTensor>& out;
    std::uint32_t seed;

    void add(const std::string& name, std::vector<std::int64_t> shape, float scale, float offset = 0.0f) {
        std::int64_t count = 1;
        for (std::int64_t d : shape) count *= d;
        std::uint32_t name_seed = seed;
        // The per-name seed is a base-131 hash of the name on top of the package seed, wrapping
        // modulo 2^32. The same name and seed always give the same values, however many tensors
        // came before.
        for (unsigned char c : name) name_seed = name_seed * 131u + c;
        std::mt19937 rng(name_seed);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        Qwen3ASRTestTensor tensor{std::move(shape), std::vector<float>(static_cast<std::size_t>(count))};
        // Values are uniform in [offset - scale, offset + scale).
        for (float& v : tensor.values) v = offset + scale * dist(rng);
        // A repeated name overwrites the earlier tensor.
        out[name] = std::move(tensor);
    }
    void matrix(const std::string& name, std::int64_t rows, std::int64_t cols) {
        // A scale of 1/sqrt(cols) keeps each dot product near the size of its inputs. For 32
        // columns the scale is about 0.177.
        add(name, {rows, cols}, 1.0f / std::sqrt(static_cast<float>(cols)));
    }
    void bias(const std::string& name, std::int64_t size) { add(name, {size}, 0.1f); }
    void norm(const std::string& prefix, std::int64_t size, bool with_bias = true) {
        // Norm weights fall between 0.9 and 1.1, so a norm roughly keeps its input's size.
        add(prefix + ".weight", {size}, 0.1f, 1.0f);
        if (with_bias) add(prefix + ".bias", {size}, 0.1f);
    }
};

}  // namespace

const std::vector<std::string>& qwen3_asr_test_added_tokens() {
    // List order sets the ids: entry i gets 256 + i.
    static const std::vector<std::string> tokens{"<|endoftext|>", "<|im_start|>",  "<|im_end|>", "<|audio_start|>",
                                                 "<|audio_end|>", "<|audio_pad|>", "<asr_text>", "<timestamp>"};
    return tokens;
}

std::int64_t qwen3_asr_test_token_id(const std::string& token) {
    const auto& tokens = qwen3_asr_test_added_tokens();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // For example, "<|audio_pad|>" is entry 5, so its id is 261.
        if (tokens[i] == token) return 256 + static_cast<std::int64_t>(i);
    }
    // An unknown token throws instead of getting a made-up id.
    throw std::runtime_error("unknown test token " + token);
}

std::int64_t qwen3_asr_test_vocab_size() {
    // With the eight tokens listed, this gives 256 + 8 = 264.
    return 256 + static_cast<std::int64_t>(qwen3_asr_test_added_tokens().size());
}

std::string qwen3_asr_test_config_json(const Qwen3ASRTestPackageOptions& o) {
    std::string thinker_members = R"("model_type":)" + quoted(o.model_type) + R"(,"audio_config":)" +
                                  audio_config_json(o) + R"(,"text_config":)" + text_config_json(o) +
                                  R"(,"audio_token_id":)" + number(qwen3_asr_test_token_id("<|audio_pad|>"));
    if (is_aligner(o)) thinker_members += R"(,"classify_num":)" + number(aligner_classes());
    std::string root = R"("model_type":)" + quoted(o.model_type);
    if (is_aligner(o)) root += R"(,"timestamp_token_id":)" + number(qwen3_asr_test_token_id("<timestamp>"));
    // The flat layout drops the thinker_config nesting. The thinker members are spliced into the
    // root after cutting everything up to their first comma, which is their own model_type member
    // that root already carries. The audio start and end ids appear only in the nested layout.
    if (o.flat_layout) return "{" + root + "," + thinker_members.substr(thinker_members.find(',') + 1) + "}";
    thinker_members += R"(,"audio_start_token_id":)" + number(qwen3_asr_test_token_id("<|audio_start|>")) +
                       R"(,"audio_end_token_id":)" + number(qwen3_asr_test_token_id("<|audio_end|>"));
    return "{" + root + R"(,"thinker_config":{)" + thinker_members + "}}";
}

std::string qwen3_asr_test_generation_config_json() {
    // Lists two end tokens; the end-of-text id also serves as the padding id.
    return R"({"eos_token_id":[)" + number(qwen3_asr_test_token_id("<|im_end|>")) + "," +
           number(qwen3_asr_test_token_id("<|endoftext|>")) + R"(],"max_new_tokens":512,"pad_token_id":)" +
           number(qwen3_asr_test_token_id("<|endoftext|>")) + "}";
}

std::string qwen3_asr_test_processor_config_json(const Qwen3ASRTestPackageOptions& o) {
    std::string processor = R"({"feature_extractor":{"feature_size":)" + number(o.num_mel_bins) +
                            R"(,"hop_length":160,"n_fft":400,"sampling_rate":)" + number(o.sampling_rate) + "}";
    // The timestamp segment time is written only for the aligner.
    if (is_aligner(o)) processor += R"(,"timestamp_segment_time":80)";
    return processor + "}";
}

std::string qwen3_asr_test_tokenizer_json() {
    std::string vocab = "{";
    // The 256 byte tokens come from byte_to_utf8, and each id equals its byte value.
    for (int b = 0; b < 256; ++b) {
        vocab += quoted(tokenizers::byte_to_utf8(static_cast<std::uint8_t>(b))) + ":" + std::to_string(b) + ",";
    }
    std::string added = "[";
    for (const std::string& token : qwen3_asr_test_added_tokens()) {
        const std::int64_t id = qwen3_asr_test_token_id(token);
        vocab += quoted(token) + ":" + number(id) + ",";
        added += R"({"id":)" + number(id) + R"(,"content":)" + quoted(token) +
                 R"(,"single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)";
    }
    // Turns the trailing comma into the closing bracket. This needs at least one entry, which the
    // byte tokens and the added-token list supply.
    vocab.back() = '}';
    added.back() = ']';
    return R"({"version":"1.0","added_tokens":)" + added + R"(,"model":{"type":"BPE","vocab":)" + vocab +
           R"(,"merges":[]}})";
}

std::string qwen3_asr_test_tokenizer_config_json() {
    std::string decoder = "{";
    for (const std::string& token : qwen3_asr_test_added_tokens()) {
        // JSON object keys must be strings, so each id is written as a quoted number.
        decoder +=
            quoted(number(qwen3_asr_test_token_id(token))) + R"(:{"content":)" + quoted(token) + R"(,"special":true},)";
    }
    decoder.back() = '}';
    return R"({"added_tokens_decoder":)" + decoder + R"(,"eos_token":"<|im_end|>","pad_token":"<|endoftext|>"})";
}

std::map<std::string, Qwen3ASRTestTensor> qwen3_asr_test_tensors(const Qwen3ASRTestPackageOptions& o) {
    std::map<std::string, Qwen3ASRTestTensor> tensors;
    TensorPlan plan{tensors, o.seed};
    const std::string tower = o.flat_layout ? "model.audio_tower" : "thinker.audio_tower";
    const std::int64_t h = o.downsample_hidden_size;
    const std::int64_t d = o.d_model;
    // The first convolution has one input channel, so its fan-in is 9 and its scale is 1/sqrt(9).
    plan.add(tower + ".conv2d1.weight", {h, 1, 3, 3}, 1.0f / 3.0f);
    plan.bias(tower + ".conv2d1.bias", h);
    for (const char* conv : {".conv2d2", ".conv2d3"}) {
        // The fan-in here is 9*h: a 3x3 kernel over h channels.
        plan.add(tower + conv + ".weight", {h, h, 3, 3}, 1.0f / std::sqrt(9.0f * static_cast<float>(h)));
        plan.bias(tower + conv + ".bias", h);
    }
    // conv_out's input flattens the h channels by the remaining mel rows. With the defaults, 6
    // channels and 16 mel bins give 6*2 = 12 columns.
    plan.matrix(tower + ".conv_out.weight", d, h * conv_rows(o.num_mel_bins));
    for (std::int64_t i = 0; i < o.encoder_layers; ++i) {
        const std::string l = tower + ".layers." + std::to_string(i);
        plan.norm(l + ".self_attn_layer_norm", d);
        for (const char* proj :
             {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj", ".self_attn.out_proj"}) {
            plan.matrix(l + proj + ".weight", d, d);
            plan.bias(l + proj + ".bias", d);
        }
        plan.norm(l + ".final_layer_norm", d);
        plan.matrix(l + ".fc1.weight", o.encoder_ffn_dim, d);
        plan.bias(l + ".fc1.bias", o.encoder_ffn_dim);
        plan.matrix(l + ".fc2.weight", d, o.encoder_ffn_dim);
        plan.bias(l + ".fc2.bias", d);
    }
    plan.norm(tower + ".ln_post", d);
    // In the flat layout the projector has its own prefix and linear_1 and linear_2 names. In the
    // nested layout it sits inside the audio tower.
    const std::string projector = o.flat_layout ? "model.multi_modal_projector" : tower;
    const std::string proj1 = projector + (o.flat_layout ? ".linear_1" : ".proj1");
    const std::string proj2 = projector + (o.flat_layout ? ".linear_2" : ".proj2");
    plan.matrix(proj1 + ".weight", d, d);
    plan.bias(proj1 + ".bias", d);
    plan.matrix(proj2 + ".weight", o.output_dim, d);
    plan.bias(proj2 + ".bias", o.output_dim);

    const std::string text = o.flat_layout ? "model.language_model" : "thinker.model";
    const std::int64_t hidden = o.output_dim;
    const std::int64_t q_width = o.text_heads * o.text_head_dim;
    const std::int64_t kv_width = o.text_kv_heads * o.text_head_dim;
    plan.add(text + ".embed_tokens.weight", {qwen3_asr_test_vocab_size(), hidden}, 0.5f);
    for (std::int64_t i = 0; i < o.text_layers; ++i) {
        const std::string l = text + ".layers." + std::to_string(i);
        // The text-model norms take no bias.
        plan.norm(l + ".input_layernorm", hidden, false);
        plan.matrix(l + ".self_attn.q_proj.weight", q_width, hidden);
        plan.matrix(l + ".self_attn.k_proj.weight", kv_width, hidden);
        plan.matrix(l + ".self_attn.v_proj.weight", kv_width, hidden);
        plan.matrix(l + ".self_attn.o_proj.weight", hidden, q_width);
        plan.norm(l + ".self_attn.q_norm", o.text_head_dim, false);
        plan.norm(l + ".self_attn.k_norm", o.text_head_dim, false);
        plan.norm(l + ".post_attention_layernorm", hidden, false);
        plan.matrix(l + ".mlp.gate_proj.weight", o.text_intermediate, hidden);
        plan.matrix(l + ".mlp.up_proj.weight", o.text_intermediate, hidden);
        plan.matrix(l + ".mlp.down_proj.weight", hidden, o.text_intermediate);
    }
    plan.norm(text + ".norm", hidden, false);
    // The output head is left out only for the flat layout with tied embeddings. The nested layout
    // always writes thinker.lm_head, even when tie_word_embeddings is set. Its rows are the
    // aligner classes or the vocabulary.
    if (!(o.flat_layout && o.tie_word_embeddings)) {
        const std::int64_t outputs = is_aligner(o) ? aligner_classes() : qwen3_asr_test_vocab_size();
        plan.matrix(o.flat_layout ? "lm_head.weight" : "thinker.lm_head.weight", outputs, hidden);
    }
    return tensors;
}

void write_qwen3_asr_test_package(const fs::path& directory, const Qwen3ASRTestPackageOptions& o) {
    fs::create_directories(directory);
    // Each file is opened in binary mode so the text is written byte for byte. A failed stream
    // throws with the file name.
    auto write = [&](const char* name, const std::string& text) {
        std::ofstream out(directory / name, std::ios::binary);
        out << text;
        if (!out) throw std::runtime_error(std::string("cannot write test package file ") + name);
    };
    write("config.json", qwen3_asr_test_config_json(o));
    write("generation_config.json", qwen3_asr_test_generation_config_json());
    write("processor_config.json", qwen3_asr_test_processor_config_json(o));
    write("tokenizer.json", qwen3_asr_test_tokenizer_json());
    write("tokenizer_config.json", qwen3_asr_test_tokenizer_config_json());

    std::vector<assets::RawTensor> raw;
    // std::map iterates by name, so tensors are handed to the writer sorted by name.
    for (auto& [name, tensor] : qwen3_asr_test_tensors(o)) {
        std::vector<std::uint8_t> bytes;
        if (o.dtype == "F32") {
            bytes = assets::f32_bytes(tensor.values);
        } else if (o.dtype == "F16") {
            bytes = assets::f32_to_f16_bytes(tensor.values);
        } else if (o.dtype == "BF16") {
            bytes = assets::f32_to_bf16_bytes(tensor.values);
        } else {
            // By this point the JSON files are already written when an unknown dtype throws.
            throw std::runtime_error("unsupported test package dtype " + o.dtype);
        }
        raw.push_back({name, o.dtype, tensor.shape, std::move(bytes)});
    }
    assets::write_safetensors_file(directory / "model.safetensors", raw);

    if (o.install_model_spec) {
        fs::create_directories(directory / "model_specs");
        const std::string spec = o.family + ".json";
        // overwrite_existing lets a test write a package into the same directory again.
        fs::copy_file(fs::path(KORVEL_SOURCE_DIR) / "model_specs" / spec, directory / "model_specs" / spec,
                      fs::copy_options::overwrite_existing);
    }
}

}  // namespace engine::test
