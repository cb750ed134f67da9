// The audio encoder's compute graph for one feature frame count: the frames
// cut into chunks of 2 × n_window, three stride-2 convolutions per chunk with
// positions restarting in every chunk, the valid tokens packed into one
// sequence, transformer layers whose attention stays inside fixed windows of
// tokens, and the projector.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "models/qwen3_asr/qwen3_asr_assets.h"
#include "models/qwen3_asr/qwen3_asr_audio_features.h"
#include "models/qwen3_asr/qwen3_asr_encoder_weights.h"
#include "runtime/backend_options.h"

namespace engine::models::qwen3_asr {

inline constexpr std::int64_t kQwen3ASREncoderGraphNodes = 65536;

// size, size, ..., then the remainder; both arguments must be positive.
std::vector<std::int64_t> split_lengths(std::int64_t total, std::int64_t size);
// tokens × tokens floats: 0 inside each window's diagonal block, -inf elsewhere.
std::vector<float> build_window_mask(std::int64_t tokens, const std::vector<std::int64_t>& window_lengths);

// How a frame count is cut into convolution chunks and attention windows.
struct Qwen3ASREncoderLayout {
    std::int64_t frames = 0;
    std::int64_t chunk_frames = 0;      // 2 × n_window
    std::int64_t max_chunk_frames = 0;  // the padded chunk width
    std::int64_t conv_frames = 0;       // tokens of a padded chunk after the convolutions
    std::vector<std::int64_t> chunk_lengths;
    std::vector<std::int64_t> chunk_tokens;
    std::int64_t total_tokens = 0;
    std::int64_t window_tokens = 0;
    std::vector<std::int64_t> window_lengths;
};

Qwen3ASREncoderLayout plan_qwen3_asr_encoder_layout(const Qwen3ASRAudioConfig& audio, std::int64_t frames);

// Host bytes the no-alloc graph context needs for a layout.
std::size_t qwen3_asr_encoder_context_bytes(const Qwen3ASRAudioConfig& audio, const Qwen3ASREncoderLayout& layout);

class Qwen3ASRAudioEncoderGraph {
public:
    // Builds and allocates the graph. The context is sized from the graph;
    // `arena_bytes` is its upper bound ("... graph arena is too small" beyond it).
    Qwen3ASRAudioEncoderGraph(std::shared_ptr<const Qwen3ASRAssets> assets,
                              std::shared_ptr<const Qwen3ASRAudioEncoderWeights> weights, ggml_backend_t backend,
                              runtime::BackendKind backend_kind, std::int32_t threads, std::uint64_t arena_bytes,
                              std::int64_t frames);
    ~Qwen3ASRAudioEncoderGraph();
    Qwen3ASRAudioEncoderGraph(const Qwen3ASRAudioEncoderGraph&) = delete;
    Qwen3ASRAudioEncoderGraph& operator=(const Qwen3ASRAudioEncoderGraph&) = delete;

    bool matches(const Qwen3ASRAudioEncoderWeights* weights, std::int64_t frames, ggml_backend_t backend,
                 std::int32_t threads) const;
    AudioEmbeddings run(const Qwen3ASRAudioFeatures& features);

    const Qwen3ASREncoderLayout& layout() const { return layout_; }
    const std::vector<float>& mask() const { return mask_; }
    std::int64_t output_tokens() const { return output_tokens_; }
    std::int64_t output_dim() const { return output_dim_; }
    const ggml_cgraph* cgraph() const { return cgraph_; }
    std::size_t context_bytes() const { return context_bytes_; }
    std::size_t context_used_bytes() const;
    // Bytes of the backend buffer holding the graph's intermediate tensors.
    std::size_t compute_buffer_bytes() const;

private:
    void build();
    void release() noexcept;

    std::shared_ptr<const Qwen3ASRAssets> assets_;
    std::shared_ptr<const Qwen3ASRAudioEncoderWeights> weights_;
    ggml_backend_t backend_ = nullptr;
    runtime::BackendKind backend_kind_ = runtime::BackendKind::Cpu;
    std::int32_t threads_ = 1;
    Qwen3ASREncoderLayout layout_;
    std::vector<float> mask_;
    std::vector<float> input_staging_;
    std::int64_t output_tokens_ = 0;
    std::int64_t output_dim_ = 0;
    std::size_t context_bytes_ = 0;
    ggml_context* context_ = nullptr;
    ggml_tensor* input_ = nullptr;
    ggml_tensor* mask_tensor_ = nullptr;
    ggml_tensor* output_ = nullptr;
    ggml_cgraph* cgraph_ = nullptr;
    ggml_gallocr_t allocator_ = nullptr;
};

}  // namespace engine::models::qwen3_asr
