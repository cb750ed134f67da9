/*
 * Checks that the shared-option registry gives each known key exactly its allowed types, and that
 * option presets keep ordered values and limit enum defaults. A fixed table of 77 keys is compared
 * with shared_option_types(). Each key is then checked by building a JSON option entry for every
 * type in spec_option_types() and comparing the error text from validate_model_option. The preset
 * test compares each preset's value list, accepts every listed value as a default, rejects a value
 * outside the list and checks that preset lookup is case-sensitive.
 */
#include "spec/shared_options.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "spec/json_value.h"
#include "spec/spec_options.h"
#include "spec/spec_vocabularies.h"

namespace engine::spec {
namespace {

// Type lists must be written in the order the registry's container yields them, because the test
// compares whole sequences. For example, duration_sec lists "float" before "float_list".
struct SharedKey {
    const char* name;
    std::vector<std::string> types;
};

// Built once as a function-local static and returned by reference. Entries are grouped by type,
// but each key is looked up by name, so their order in this table does not matter.
const std::vector<SharedKey>& expected_shared_keys() {
    static const std::vector<SharedKey> keys = {
        {"audio_chunk_mode", {"enum"}},
        {"audio_encoder_weight_type", {"enum"}},
        {"ar_weight_type", {"enum"}},
        {"codec_weight_type", {"enum"}},
        {"connector_weight_type", {"enum"}},
        {"conv_weight_type", {"enum"}},
        {"decoder_weight_type", {"enum"}},
        {"matmul_weight_type", {"enum"}},
        {"pitch_extractor", {"enum"}},
        {"route", {"enum"}},
        {"sampler", {"enum"}},
        {"sampler_mode", {"enum"}},
        {"text_decoder_weight_type", {"enum"}},
        {"text_chunk_mode", {"enum"}},
        {"tokenizer_weight_type", {"enum"}},
        {"voice_id", {"enum"}},
        {"weight_type", {"enum"}},
        {"audio_chunk_duration_sec", {"float"}},
        {"audio_chunk_seconds", {"float"}},
        {"audio_chunk_threshold_sec", {"float"}},
        {"cross_fade_duration_sec", {"float"}},
        {"duration_factor", {"float"}},
        {"duration_scale", {"float"}},
        {"edge_fade_duration_sec", {"float"}},
        {"edge_pad_duration_sec", {"float"}},
        {"guidance_scale", {"float"}},
        {"length_penalty", {"float"}},
        {"min_p", {"float"}},
        {"reference_duration_sec", {"float"}},
        {"repetition_penalty", {"float"}},
        {"retrieval_blend", {"float"}},
        {"rms_mix_rate", {"float"}},
        {"spatio_temporal_guidance_scale", {"float"}},
        {"target_duration_sec", {"float"}},
        {"temperature", {"float"}},
        {"text_temperature", {"float"}},
        {"text_top_p", {"float"}},
        {"top_p", {"float"}},
        {"unvoiced_protection", {"float"}},
        {"duration_sec", {"float", "float_list"}},
        {"duration_seconds", {"float", "float_list"}},
        {"audio_pad_duration_sec", {"int"}},
        {"batch_size", {"int"}},
        {"max_new_tokens", {"int"}},
        {"max_tokens", {"int"}},
        {"num_beams", {"int"}},
        {"num_inference_steps", {"int"}},
        {"output_sample_rate", {"int"}},
        {"pitch_filter_radius", {"int"}},
        {"repetition_window", {"int"}},
        {"seed", {"int"}},
        {"semitone_shift", {"int"}},
        {"speaker_id", {"int"}},
        {"split_center_sec", {"int"}},
        {"split_query_sec", {"int"}},
        {"split_threshold_sec", {"int"}},
        {"text_chunk_size", {"int"}},
        {"text_top_k", {"int"}},
        {"top_k", {"int"}},
        {"voice_cache_slots", {"int"}},
        {"context", {"string"}},
        {"guidance_rescale", {"string"}},
        {"language", {"string"}},
        {"lyrics", {"string"}},
        {"negative_prompt", {"string"}},
        {"reference_language", {"string"}},
        {"reference_text", {"string"}},
        {"target_text", {"string"}},
        {"do_sample", {"bool"}},
        {"mem_saver", {"bool"}},
        {"return_timestamps", {"bool"}},
        {"phonemes", {"string_list"}},
        {"pitch_path", {"path"}},
        {"retrieval_index_path", {"path"}},
        {"voice_model_path", {"path"}},
        {"source_audio", {"audio_path"}},
        {"target_voice", {"audio_path"}},
    };
    return keys;
}

// Validates a request option entry of family "fam" with the given name and type.
void validate_entry(const std::string& name, const std::string& type) {
    // The name and type are spliced into the JSON text without escaping, so they must not contain
    // quotes or backslashes.
    std::string text =
        R"({"name": ")" + name + R"(", "type": ")" + type + R"(", "required": false, "description": "d")";
    if (type == "enum") text += R"(, "values": ["a"])";
    text += "}";
    // The entry is validated under family "fam" in the "request" section with path prefix "opt",
    // which is why expected messages begin with "opt.".
    validate_model_option(parse_json(text), "fam", "request", "opt");
}

// Turns validation into one string: the runtime_error message, or an empty string when the entry
// passes. Any other exception type escapes and fails the test.
std::string entry_error(const std::string& name, const std::string& type) {
    try {
        validate_entry(name, type);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(SharedOptions, EveryKeyAcceptsExactlyItsRegisteredTypes) {
    const std::vector<SharedKey>& keys = expected_shared_keys();
    // Pinning the count means a key added to or dropped from this table without updating the count
    // fails here. The next check fails if the registry's size differs from the table's.
    ASSERT_EQ(keys.size(), 77u);
    EXPECT_EQ(shared_option_types().size(), keys.size());
    for (const SharedKey& key : keys) {
        SCOPED_TRACE(key.name);
        const auto found = shared_option_types().find(key.name);
        ASSERT_NE(found, shared_option_types().end());
        // Copying the set into a vector makes this check cover both membership and iteration
        // order.
        EXPECT_EQ(std::vector<std::string>(found->second.begin(), found->second.end()), key.types);
        for (const std::string& type : spec_option_types()) {
            // Every vocabulary type is tried, so rejection is checked as well as acceptance. For
            // example, seed is registered only as "int", so pairing it with "float" must produce
            // the registered-type error.
            const bool registered = found->second.count(type) != 0;
            EXPECT_EQ(entry_error(key.name, type), registered ? std::string()
                                                              : "opt.type: shared option '" + std::string(key.name) +
                                                                    "' must use its registered type")
                << type;
        }
        // A request name carrying the family is no shared key and takes any type.
        EXPECT_EQ(entry_error(std::string("fam.") + key.name, "path_list"), "");
    }
}

TEST(SharedOptions, PresetsKeepTheirValuesInOrderAndBoundEnumDefaults) {
    // Each preset name is paired with the exact ordered values that lookup must return.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"best_of_n_language", {"auto", "en", "ja"}},
        {"perf_mode_flash_attention", {"off", "flash_attention"}},
        {"text_chunk_mode_full", {"word_budget", "tag_aware", "japanese", "endline"}},
        {"weight_type_codec_q8", {"native", "f32", "f16", "q8_0"}},
        {"weight_type_conv", {"native", "f32", "f16"}},
        {"weight_type_full", {"native", "f32", "f16", "bf16", "q8_0"}},
    };
    // Comparing sizes catches presets that exist in the registry but are missing from this list.
    EXPECT_EQ(model_spec_option_presets().size(), expected.size());
    for (const auto& [name, values] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_model_spec_option_preset(name), values);
        for (const std::string& value : values) {
            // Each value is used as the default of a session-section enum entry that names the
            // preset, and that entry must validate.
            const std::string entry = R"({"name": "x", "type": "enum", "preset": ")" + name +
                                      R"(", "required": false, "default": ")" + value + R"(", "description": "d"})";
            EXPECT_NO_THROW(validate_model_option(parse_json(entry), "fam", "session", "opt"));
        }
        const std::string outside = R"({"name": "x", "type": "enum", "preset": ")" + name +
                                    R"(", "required": false, "default": "none_of_them", "description": "d"})";
        // A default missing from the preset's values must throw with this exact message. If the
        // call returns normally, ADD_FAILURE records it.
        try {
            validate_model_option(parse_json(outside), "fam", "session", "opt");
            ADD_FAILURE() << "default outside the preset accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "opt.default: default is not in preset values");
        }
    }
    // This name differs from weight_type_full only by its first letter's case, so lookup must fail
    // with the unknown-preset error.
    try {
        find_model_spec_option_preset("Weight_type_full");
        ADD_FAILURE() << "preset names are case-sensitive";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "unknown model spec option preset: Weight_type_full");
    }
}

}  // namespace
}  // namespace engine::spec
