// A loaded ZipEnhancer denoiser: its weights on one backend, the cached
// forward graph, and denoising of 16 kHz mono audio of any length.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/backend_weight_store.h"
#include "enhance/mono_waveform.h"
#include "enhance/zipenhancer/zipenhancer_graph.h"
#include "enhance/zipenhancer/zipenhancer_tensors.h"
#include "enhance/zipenhancer/zipenhancer_weights.h"
#include "runtime/backend_options.h"

namespace engine::enhance {

inline constexpr std::size_t kZipEnhancerWeightContextBytes = 33554432;
inline constexpr std::int32_t kZipEnhancerSampleRate = 16000;
inline constexpr std::int64_t kZipEnhancerWindow = 32000;
inline constexpr std::int64_t kZipEnhancerLongestPass = 96000;
inline constexpr std::int64_t kZipEnhancerHop = 24000;
inline constexpr std::int64_t kZipEnhancerMargin = 4000;

struct ZipEnhancerModelState {
    ggml_backend_t backend = nullptr;  // owned
    std::int32_t backend_kind = 0;
    std::shared_ptr<core::BackendWeightStore> weight_store;
    ZipEnhancerWeightMap weights;
    // Built for the frame count of the last window; replaced when it changes.
    std::unique_ptr<ZipEnhancerForwardGraph> forward_graph;

    ZipEnhancerModelState() = default;
    ~ZipEnhancerModelState();
    ZipEnhancerModelState(const ZipEnhancerModelState&) = delete;
    ZipEnhancerModelState& operator=(const ZipEnhancerModelState&) = delete;
};

// Copies share one state; one thread at a time uses a model and its copies.
class ZipEnhancerModel {
public:
    ZipEnhancerModel() = default;
    explicit ZipEnhancerModel(std::shared_ptr<ZipEnhancerModelState> state) : state_(std::move(state)) {}

    // 16 kHz mono in, the same number of denoised samples out.
    MonoWaveform denoise(const std::vector<float>& samples);

    const std::shared_ptr<ZipEnhancerModelState>& state() const { return state_; }

private:
    std::shared_ptr<ZipEnhancerModelState> state_;
};

// Loads "zipenhancer.safetensors" from `directory`.
ZipEnhancerModel load_zipenhancer(const std::filesystem::path& directory, const runtime::BackendOptions& options);
ZipEnhancerModel load_zipenhancer(const std::filesystem::path& directory);

// How an input of n samples is run: its working copy is zero-padded to
// `padded_samples`, and windows of `window_samples` start at `starts` (one
// window over the whole copy for inputs of at most 96000 samples). Every
// window's result keeps [keep_begin, keep_end) relative to its start.
struct ZipEnhancerWindowPlan {
    std::int64_t start = 0;
    std::int64_t keep_begin = 0;
    std::int64_t keep_end = 0;
};
struct ZipEnhancerPassPlan {
    std::int64_t padded_samples = 0;
    std::int64_t window_samples = 0;
    std::vector<ZipEnhancerWindowPlan> windows;
};
// Throws "ZipEnhancer input waveform is empty" for no samples.
ZipEnhancerPassPlan zipenhancer_plan_passes(std::int64_t samples);

// One pass over a non-empty window; as many samples out as in, at 16 kHz.
// A window of digital silence gives silence.
MonoWaveform zipenhancer_denoise_window(ZipEnhancerModelState& state, const std::vector<float>& samples);
// The network input [1, 2, T, 201] from magnitude and phase laid out [201][T].
ZipEnhancerHostTensor zipenhancer_build_input(const std::vector<float>& magnitude, const std::vector<float>& phase,
                                              std::int64_t frames);
// The state's graph for `frames`, built (replacing another frame count's) when needed.
ZipEnhancerForwardGraph& zipenhancer_forward_graph(ZipEnhancerModelState& state, std::int64_t frames);

}  // namespace engine::enhance
