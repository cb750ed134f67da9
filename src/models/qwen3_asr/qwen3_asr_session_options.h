// The session options of a Qwen3 ASR recognition session: graph arena and
// weight context sizes, weight storage types, the internal Silero VAD package
// and the optional forced-aligner package with the options handed to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "assets/tensor_storage_type.h"
#include "runtime/model_records.h"
#include "runtime/options.h"

namespace engine::models::qwen3_asr {

// The largest graph arena or weight context a session option may ask for.
// The arenas hold graph metadata only (a few MiB at the real model's size);
// the bound keeps a request from making the session reserve gigabytes.
inline constexpr std::int64_t kQwen3ASRMaxArenaMiB = 4096;

struct Qwen3ASRSessionOptions {
    std::uint64_t audio_encoder_arena_bytes = 128ull << 20;
    std::uint64_t thinker_prefill_arena_bytes = 256ull << 20;
    std::uint64_t thinker_decode_arena_bytes = 256ull << 20;
    std::uint64_t thinker_weight_context_bytes = 64ull << 20;
    assets::TensorStorageType audio_encoder_weight_type = assets::TensorStorageType::native;
    assets::TensorStorageType thinker_weight_type = assets::TensorStorageType::native;
    std::filesystem::path vad_model_path;
    // Set when word timestamps are available.
    std::optional<std::filesystem::path> aligner_model_path;
    // The session's backend and exactly its "qwen3_forced_aligner." options.
    runtime::SessionOptions aligner_options;
};

// "assets/framework/models/silero_vad", relative to the working directory.
std::filesystem::path default_vad_model_path();

// The graph arena or weight context size in bytes asked for under `key` (in
// MiB), or `default_mib`: positive and at most kQwen3ASRMaxArenaMiB ("<key>
// must be at most 4096").
std::uint64_t read_qwen3_arena_option(const runtime::OptionMap& options, const char* key, std::uint64_t default_mib);

// The storage type named under `key` (parse_tensor_storage_type), or the
// default when the key is absent.
assets::TensorStorageType get_option_storage_type(const runtime::OptionMap& options, const std::string& key,
                                                  assets::TensorStorageType default_type);

// Reads and checks every "qwen3_asr." option: sizes (positive, at most
// kQwen3ASRMaxArenaMiB), storage types, paths; an unknown key with the
// prefix fails with "unknown Qwen3 ASR session option: <key>".
Qwen3ASRSessionOptions read_qwen3_asr_session_options(const runtime::SessionOptions& options);

}  // namespace engine::models::qwen3_asr
