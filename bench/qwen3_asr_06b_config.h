// The configuration of the 0.6B Qwen3 ASR model's networks, for benchmarks
// that build random weights of that size: the audio encoder (18 layers of
// width 896, 14 heads, FFN 3584, 128 mel bins, convolution width 480, output
// 1024) and the thinker (28 layers of hidden 1024, 16 query and 8 key/value
// heads of 128, MLP 3072, vocabulary 151,936).
#pragma once

#include "models/qwen3_asr/qwen3_asr_config.h"

namespace korvel_bench {

inline void set_qwen3_asr_06b_audio(engine::models::qwen3_asr::Qwen3ASRConfig& config) {
    config.feature.feature_size = 128;
    engine::models::qwen3_asr::Qwen3ASRAudioConfig& a = config.audio;
    a.num_mel_bins = 128;
    a.encoder_layers = 18;
    a.encoder_attention_heads = 14;
    a.encoder_ffn_dim = 3584;
    a.d_model = 896;
    a.max_source_positions = 1500;
    a.n_window = 50;
    a.n_window_infer = 800;
    a.downsample_hidden_size = 480;
    a.output_dim = 1024;
}

inline void set_qwen3_asr_06b_text(engine::models::qwen3_asr::Qwen3ASRConfig& config) {
    engine::models::qwen3_asr::Qwen3ASRTextConfig& t = config.text;
    t.vocab_size = t.classify_num = 151936;
    t.hidden_size = 1024;
    t.intermediate_size = 3072;
    t.num_hidden_layers = 28;
    t.num_attention_heads = 16;
    t.num_key_value_heads = 8;
    t.head_dim = 128;
    t.max_position_embeddings = 65536;
    t.rms_norm_eps = 1e-6f;
    t.rope_theta = 1000000.0f;
}

}  // namespace korvel_bench
