// The Qwen3 forced aligner: an offline alignment session that times the
// words of a known transcript in its audio. It runs the Qwen3 ASR front end,
// audio encoder and thinker of a forced-aligner package, classifying two
// timestamp placeholders after every word.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "assets/tensor_storage_type.h"
#include "models/qwen3_asr/qwen3_aligner_timestamps.h"
#include "models/qwen3_asr/qwen3_asr_assets.h"
#include "models/qwen3_asr/qwen3_asr_audio_encoder.h"
#include "models/qwen3_asr/qwen3_asr_frontend.h"
#include "models/qwen3_asr/qwen3_asr_text_tokenizer.h"
#include "models/qwen3_asr/qwen3_asr_thinker.h"
#include "runtime/session_base.h"
#include "runtime/voice_session.h"

namespace engine::models::qwen3_asr {

class Qwen3ForcedAlignerSession final : public runtime::RuntimeSessionBase, public runtime::IOfflineVoiceTaskSession {
public:
    // Uploads the package's weights on the session backend, then refuses a
    // selection other than offline alignment, unsupported weight types and
    // unknown "qwen3_forced_aligner." options.
    Qwen3ForcedAlignerSession(const runtime::VoiceTaskSelection& selection, const runtime::SessionOptions& options,
                              std::shared_ptr<const Qwen3ASRAssets> assets);

    std::string family() const override { return kQwen3ForcedAlignerFamily; }
    runtime::VoiceTaskKind task() const override { return selection_.task; }
    runtime::RunMode mode() const override { return selection_.mode; }
    // The contract must carry audio and a transcript.
    void prepare(const runtime::RequestContract& contract) override;
    // The request's transcript and language with one timing per alignable
    // word, in samples at the package's sampling rate.
    runtime::VoiceTaskResult run(const runtime::VoiceTaskRequest& request) override;

    std::int64_t run_count() const { return run_index_; }
    const Qwen3ASRThinker& thinker() const { return *thinker_; }
    assets::TensorStorageType audio_encoder_weight_type() const { return audio_encoder_weight_type_; }
    assets::TensorStorageType thinker_weight_type() const { return thinker_weight_type_; }

private:
    runtime::VoiceTaskSelection selection_;
    std::shared_ptr<const Qwen3ASRAssets> assets_;
    std::uint64_t audio_encoder_arena_bytes_ = 0;
    std::uint64_t thinker_prefill_arena_bytes_ = 0;
    std::uint64_t thinker_decode_arena_bytes_ = 0;
    std::uint64_t thinker_weight_context_bytes_ = 0;
    assets::TensorStorageType audio_encoder_weight_type_ = assets::TensorStorageType::native;
    assets::TensorStorageType thinker_weight_type_ = assets::TensorStorageType::native;
    Qwen3ASRTextTokenizer tokenizer_;
    Qwen3ASRWhisperFrontend frontend_;
    Qwen3ASRAudioEncoder audio_encoder_;
    std::unique_ptr<Qwen3ASRThinker> thinker_;
    AlignerPromptBuilder prompt_builder_;
    std::int64_t run_index_ = 0;
};

}  // namespace engine::models::qwen3_asr
