// A loaded DeepFilterNet2 denoiser: its weights on one backend, the cached
// forward graph, and denoising of 48 kHz mono audio of any length.
#pragma once

#include <ggml-backend.h>

#include <complex>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/backend_weight_store.h"
#include "enhance/deepfilternet2/deepfilternet2_graph.h"
#include "enhance/deepfilternet2/deepfilternet2_tensors.h"
#include "enhance/deepfilternet2/deepfilternet2_weights.h"
#include "enhance/mono_waveform.h"
#include "runtime/backend_options.h"

namespace engine::enhance {

inline constexpr std::size_t kDeepFilterNet2WeightContextBytes = 33554432;

struct DeepFilterNet2ModelState {
    ggml_backend_t backend = nullptr;  // owned
    std::int32_t backend_kind = 0;
    std::shared_ptr<core::BackendWeightStore> weight_store;
    DeepFilterNet2WeightMap weights;
    // Built for the frame count of the last segment; replaced when it changes.
    std::unique_ptr<DeepFilterNet2ForwardGraph> forward_graph;

    DeepFilterNet2ModelState() = default;
    ~DeepFilterNet2ModelState();
    DeepFilterNet2ModelState(const DeepFilterNet2ModelState&) = delete;
    DeepFilterNet2ModelState& operator=(const DeepFilterNet2ModelState&) = delete;
};

// Copies share one state; one thread at a time uses a model and its copies.
class DeepFilterNet2Model {
public:
    DeepFilterNet2Model() = default;
    // Throws "DeepFilterNet2 requires loaded named weights" for a state without
    // a backend, a weight store or weights.
    explicit DeepFilterNet2Model(std::shared_ptr<DeepFilterNet2ModelState> state);

    // 48 kHz mono in, the same number of denoised samples out.
    MonoWaveform denoise(const std::vector<float>& samples);
    // The network on caller-supplied features ([1, 1, T, 32] and [1, 2, T, 96]).
    DeepFilterNet2ForwardOutputs forward_features(const std::vector<float>& erb_values,
                                                  const std::vector<std::int64_t>& erb_dims,
                                                  const std::vector<float>& complex_values,
                                                  const std::vector<std::int64_t>& complex_dims);

    const std::shared_ptr<DeepFilterNet2ModelState>& state() const { return state_; }

private:
    std::shared_ptr<DeepFilterNet2ModelState> state_;
};

// Loads "deepfilternet2.safetensors" from `directory`.
DeepFilterNet2Model load_deepfilternet2(const std::filesystem::path& directory, const runtime::BackendOptions& options);
DeepFilterNet2Model load_deepfilternet2(const std::filesystem::path& directory);

// The state's graph for `frames`, built (replacing another frame count's) when needed.
DeepFilterNet2ForwardGraph& deepfilternet2_forward_graph(DeepFilterNet2ModelState& state, std::int64_t frames);
// One pass of analysis, network, mask and deep filter, and synthesis.
MonoWaveform deepfilternet2_process_segment(DeepFilterNet2ModelState& state, const std::vector<float>& samples);
// ERB gains on every bin, then the deep filter on the lowest 96 bins, in place.
void deepfilternet2_apply_mask_and_filter(std::vector<std::complex<float>>& spectrum,
                                          const DeepFilterNet2HostTensor& mask,
                                          const DeepFilterNet2OutputTensor& coefficients,
                                          const DeepFilterNet2OutputTensor& alpha, std::int64_t frames);

}  // namespace engine::enhance
