/*
 * Builds two fixed tables on first use: the shared option names with the option types each may be
 * declared with, and the named value lists that enum options can adopt as presets. Both live in
 * function-local statics, so the first call builds them once even when threads race, and later
 * calls return references to the same maps. A name registered with two types, such as
 * duration_sec, accepts either. Both maps compare with std::less<>, so lookups take string views
 * without building a std::string.
 */
#include "spec/shared_options.h"

#include <initializer_list>
#include <stdexcept>

namespace engine::spec {

namespace {

// emplace leaves an existing entry untouched, so a key registered twice keeps the types from its
// first registration.
void register_keys(SharedOptionTypes& table, const SpecNameSet& types, std::initializer_list<const char*> keys) {
    for (const char* key : keys) table.emplace(key, types);
}

SharedOptionTypes build_shared_option_types() {
    SharedOptionTypes table;
    register_keys(table, {"enum"},
                  {"audio_chunk_mode", "audio_encoder_weight_type", "ar_weight_type", "codec_weight_type",
                   "connector_weight_type", "conv_weight_type", "decoder_weight_type", "matmul_weight_type",
                   "pitch_extractor", "route", "sampler", "sampler_mode", "text_decoder_weight_type", "text_chunk_mode",
                   "tokenizer_weight_type", "voice_id", "weight_type"});
    register_keys(table, {"float"},
                  {"audio_chunk_duration_sec",
                   "audio_chunk_seconds",
                   "audio_chunk_threshold_sec",
                   "cross_fade_duration_sec",
                   "duration_factor",
                   "duration_scale",
                   "edge_fade_duration_sec",
                   "edge_pad_duration_sec",
                   "guidance_scale",
                   "length_penalty",
                   "min_p",
                   "reference_duration_sec",
                   "repetition_penalty",
                   "retrieval_blend",
                   "rms_mix_rate",
                   "spatio_temporal_guidance_scale",
                   "target_duration_sec",
                   "temperature",
                   "text_temperature",
                   "text_top_p",
                   "top_p",
                   "unvoiced_protection"});
    register_keys(table, {"float", "float_list"}, {"duration_sec", "duration_seconds"});
    register_keys(table, {"int"},
                  {"audio_pad_duration_sec", "batch_size", "max_new_tokens", "max_tokens", "num_beams",
                   "num_inference_steps", "output_sample_rate", "pitch_filter_radius", "repetition_window", "seed",
                   "semitone_shift", "speaker_id", "split_center_sec", "split_query_sec", "split_threshold_sec",
                   "text_chunk_size", "text_top_k", "top_k", "voice_cache_slots"});
    register_keys(table, {"string"},
                  {"context", "guidance_rescale", "language", "lyrics", "negative_prompt", "reference_language",
                   "reference_text", "target_text"});
    register_keys(table, {"bool"}, {"do_sample", "mem_saver", "return_timestamps"});
    register_keys(table, {"string_list"}, {"phonemes"});
    register_keys(table, {"path"}, {"pitch_path", "retrieval_index_path", "voice_model_path"});
    register_keys(table, {"audio_path"}, {"source_audio", "target_voice"});
    return table;
}

}  // namespace

const SharedOptionTypes& shared_option_types() {
    static const SharedOptionTypes table = build_shared_option_types();
    return table;
}

const OptionPresets& model_spec_option_presets() {
    // Each preset lists its values in the order they are offered; enum defaults that name a preset
    // are checked against these lists.
    static const OptionPresets presets{
        {"best_of_n_language", {"auto", "en", "ja"}},
        {"perf_mode_flash_attention", {"off", "flash_attention"}},
        {"text_chunk_mode_full", {"word_budget", "tag_aware", "japanese", "endline"}},
        {"weight_type_codec_q8", {"native", "f32", "f16", "q8_0"}},
        {"weight_type_conv", {"native", "f32", "f16"}},
        {"weight_type_full", {"native", "f32", "f16", "bf16", "q8_0"}},
    };
    return presets;
}

// Validation reports an unknown preset name with its own located error before any default check
// calls this, so this lookup is reached only with names already known to exist.
const std::vector<std::string>& find_model_spec_option_preset(std::string_view name) {
    const OptionPresets& presets = model_spec_option_presets();
    const auto found = presets.find(name);
    // An unknown name throws rather than returning an empty list, so a caller never mistakes a
    // typo for a preset with no values.
    if (found == presets.end()) {
        throw std::runtime_error("unknown model spec option preset: " + std::string(name));
    }
    return found->second;
}

}  // namespace engine::spec
