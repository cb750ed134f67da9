// The Qwen3 ASR audio encoder of a session: log-mel features of one piece of
// audio in, one embedding row per audio token out. Its graph is built for a
// frame count on first use and reused while the frame count, weights,
// backend and thread count stay the same.
#pragma once

#include <cstdint>
#include <memory>

#include "assets/tensor_storage_type.h"
#include "models/qwen3_asr/qwen3_asr_assets.h"
#include "models/qwen3_asr/qwen3_asr_audio_features.h"
#include "models/qwen3_asr/qwen3_asr_encoder_graph.h"
#include "models/qwen3_asr/qwen3_asr_encoder_weights.h"
#include "runtime/session_base.h"

namespace engine::models::qwen3_asr {

class Qwen3ASRAudioEncoder {
public:
    // `backend` is the session's and must outlive the encoder; the weights
    // are uploaded here.
    Qwen3ASRAudioEncoder(std::shared_ptr<const Qwen3ASRAssets> assets, runtime::ExecutionBackend* backend,
                         std::uint64_t arena_bytes, assets::TensorStorageType weight_type);
    ~Qwen3ASRAudioEncoder();
    Qwen3ASRAudioEncoder(const Qwen3ASRAudioEncoder&) = delete;
    Qwen3ASRAudioEncoder& operator=(const Qwen3ASRAudioEncoder&) = delete;

    AudioEmbeddings encode(const Qwen3ASRAudioFeatures& features);

    const Qwen3ASRAudioEncoderWeights& weights() const { return *weights_; }
    // The cached graph, or null before the first encode or after a failed build.
    const Qwen3ASRAudioEncoderGraph* graph() const { return graph_.get(); }

private:
    std::shared_ptr<const Qwen3ASRAssets> assets_;
    std::shared_ptr<const Qwen3ASRAudioEncoderWeights> weights_;
    runtime::ExecutionBackend* backend_ = nullptr;
    std::uint64_t arena_bytes_ = 0;
    std::unique_ptr<Qwen3ASRAudioEncoderGraph> graph_;
};

}  // namespace engine::models::qwen3_asr
