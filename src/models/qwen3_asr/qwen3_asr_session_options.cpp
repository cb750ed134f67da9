/*
 * Reads the recogniser's session options from the generic option map: graph arena sizes given in
 * MiB and kept as bytes, weight storage types, the VAD and aligner package paths, and the options
 * handed to the aligner session. Every key under the "qwen3_asr." prefix must be one of the known
 * keys. Keys under "qwen3_forced_aligner." go to the aligner unchecked, together with the
 * recogniser's backend.
 */
#include "models/qwen3_asr/qwen3_asr_session_options.h"

#include "models/qwen3_asr/qwen3_asr_weight_types.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace engine::models::qwen3_asr {
namespace {

using assets::TensorStorageType;

constexpr const char* kEncoderArenaKey = "qwen3_asr.audio_encoder_graph_arena_mb";
constexpr const char* kPrefillArenaKey = "qwen3_asr.thinker_prefill_graph_arena_mb";
constexpr const char* kDecodeArenaKey = "qwen3_asr.thinker_decode_graph_arena_mb";
constexpr const char* kWeightContextKey = "qwen3_asr.thinker_weight_context_mb";
constexpr const char* kEncoderWeightTypeKey = "qwen3_asr.audio_encoder_weight_type";
constexpr const char* kWeightTypeKey = "qwen3_asr.weight_type";
constexpr const char* kThinkerWeightTypeKey = "qwen3_asr.thinker_weight_type";
constexpr const char* kVadModelPathKey = "qwen3_asr.vad_model_path";
constexpr const char* kAlignerPathKey = "qwen3_asr.forced_aligner_model_path";
constexpr const char* kAlignerPathAliasKey = "qwen3_asr.aligner_model_path";

// Every "qwen3_asr." key the session accepts; a key added above but not here is refused as unknown
// by the prefix check.
constexpr std::array<std::string_view, 10> kKnownKeys = {
    kEncoderArenaKey, kPrefillArenaKey,      kDecodeArenaKey,  kWeightContextKey, kEncoderWeightTypeKey,
    kWeightTypeKey,   kThinkerWeightTypeKey, kVadModelPathKey, kAlignerPathKey,   kAlignerPathAliasKey,
};

constexpr std::string_view kOwnPrefix = "qwen3_asr.";
constexpr std::string_view kAlignerPrefix = "qwen3_forced_aligner.";

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

}  // namespace

// The default is shifted from MiB to bytes, so 128 gives 134217728; the same shift turns
// kQwen3ASRMaxArenaMiB into the byte limit, while the error message states the limit in MiB.
std::uint64_t read_qwen3_arena_option(const runtime::OptionMap& options, const char* key, std::uint64_t default_mib) {
    const std::uint64_t bytes = runtime::get_option_positive_size(options, {key}, default_mib << 20);
    if (bytes > (static_cast<std::uint64_t>(kQwen3ASRMaxArenaMiB) << 20)) {
        throw std::runtime_error(std::string(key) + " must be at most " + std::to_string(kQwen3ASRMaxArenaMiB));
    }
    return bytes;
}

// A relative path, so it resolves against the working directory.
std::filesystem::path default_vad_model_path() {
    return std::filesystem::path("assets") / "framework" / "models" / "silero_vad";
}

// An exact-key lookup with no aliases; the text of a present key goes to parse_tensor_storage_type
// unchanged.
TensorStorageType get_option_storage_type(const runtime::OptionMap& options, const std::string& key,
                                          TensorStorageType default_type) {
    const auto found = options.find(key);
    if (found == options.end()) return default_type;
    return assets::parse_tensor_storage_type(found->second);
}

Qwen3ASRSessionOptions read_qwen3_asr_session_options(const runtime::SessionOptions& options) {
    const runtime::OptionMap& map = options.options;
    Qwen3ASRSessionOptions read;
    read.audio_encoder_arena_bytes = read_qwen3_arena_option(map, kEncoderArenaKey, 128);
    read.thinker_prefill_arena_bytes = read_qwen3_arena_option(map, kPrefillArenaKey, 256);
    read.thinker_decode_arena_bytes = read_qwen3_arena_option(map, kDecodeArenaKey, 256);
    read.thinker_weight_context_bytes = read_qwen3_arena_option(map, kWeightContextKey, 64);
    read.audio_encoder_weight_type = get_option_storage_type(map, kEncoderWeightTypeKey, TensorStorageType::native);
    // The shared type only sets the thinker's default; the encoder's type does not use it.
    const TensorStorageType shared_type = get_option_storage_type(map, kWeightTypeKey, TensorStorageType::native);
    // The thinker-specific key wins over the shared one, and the shared one over native.
    read.thinker_weight_type = get_option_storage_type(map, kThinkerWeightTypeKey, shared_type);

    const auto vad_path = runtime::find_option_string(map, {kVadModelPathKey});
    read.vad_model_path = vad_path ? std::filesystem::path(*vad_path) : default_vad_model_path();

    // The weight types are checked before the unknown-key scan, so a bad type is reported ahead of
    // an unknown key.
    check_qwen3_asr_audio_encoder_weight_type(read.audio_encoder_weight_type, kEncoderWeightTypeKey);
    check_qwen3_asr_thinker_weight_type(read.thinker_weight_type, kThinkerWeightTypeKey);
    // Keys without the "qwen3_asr." prefix are skipped here; "qwen3_forced_aligner." keys are
    // collected below.
    for (const auto& [key, value] : map) {
        (void)value;
        if (!starts_with(key, kOwnPrefix)) continue;
        bool known = false;
        for (const std::string_view name : kKnownKeys) known = known || key == name;
        if (!known) throw std::runtime_error("unknown Qwen3 ASR session option: " + key);
    }

    // Either key sets the aligner path; with neither, aligner_model_path stays unset and no
    // aligner is loaded.
    const auto aligner_path = runtime::find_option_string(map, {kAlignerPathKey, kAlignerPathAliasKey});
    if (aligner_path) read.aligner_model_path = std::filesystem::path(*aligner_path);
    read.aligner_options.backend = options.backend;
    for (const auto& [key, value] : map) {
        // Aligner keys keep their prefix when copied, and the aligner session uses the same
        // backend as the recogniser.
        if (starts_with(key, kAlignerPrefix)) read.aligner_options.options.emplace(key, value);
    }
    return read;
}

}  // namespace engine::models::qwen3_asr
