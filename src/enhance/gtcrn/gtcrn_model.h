// A loaded GTCRN denoiser (16 kHz): offline denoising of whole waveforms and
// streaming sessions that enhance one STFT frame at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "enhance/gtcrn/gtcrn_weights.h"
#include "enhance/mono_waveform.h"
#include "runtime/backend_options.h"

namespace engine::enhance {

class GTCRNFrameGraph;

inline constexpr std::int32_t kGTCRNSampleRate = 16000;
inline constexpr std::int64_t kGTCRNFftSize = 512;
inline constexpr std::int64_t kGTCRNHopLength = 256;
inline constexpr std::int64_t kGTCRNBins = 257;
// One frame: 257 (real, imaginary) pairs, bin-major.
inline constexpr std::size_t kGTCRNFrameFloats = 514;
inline constexpr std::size_t kGTCRNConvCacheSlots = 6;
inline constexpr std::size_t kGTCRNInterStates = 2;

// The network's history between frames, laid out like the frame graph's cache tensors.
struct GTCRNStreamState {
    std::array<std::vector<float>, kGTCRNConvCacheSlots> conv_caches;  // [1, 16, Tc, 33]
    std::array<std::vector<float>, kGTCRNConvCacheSlots> tra_states;   // [1, 16]
    std::array<std::vector<float>, kGTCRNInterStates> inter_states;    // [33, 16]
    std::unique_ptr<GTCRNFrameGraph> graph;

    GTCRNStreamState();
    ~GTCRNStreamState();
};

// Sizes every history vector and fills it with zeros.
void reset_gtcrn_caches(GTCRNStreamState& state);

class GTCRNStreamingSession {
public:
    // Throws "GTCRN streaming session requires model state" for a null state.
    explicit GTCRNStreamingSession(std::shared_ptr<GTCRNModelState> model);
    ~GTCRNStreamingSession();
    GTCRNStreamingSession(GTCRNStreamingSession&& other) noexcept;
    GTCRNStreamingSession& operator=(GTCRNStreamingSession&& other) noexcept;
    GTCRNStreamingSession(const GTCRNStreamingSession&) = delete;
    GTCRNStreamingSession& operator=(const GTCRNStreamingSession&) = delete;

    // One spectrum frame of kGTCRNFrameFloats floats in, the enhanced frame
    // out, history advanced. Both buffers must hold exactly kGTCRNFrameFloats
    // floats; on any failure the history is left as it was.
    void process_frame(const float* input, std::size_t input_count, float* output, std::size_t output_count);
    void process_frame(const std::vector<float>& input, std::vector<float>& output);
    // Back to zero history; the frame graph is kept.
    void reset();

    const GTCRNStreamState* stream_state() const { return stream_.get(); }

private:
    std::shared_ptr<GTCRNModelState> model_;
    std::unique_ptr<GTCRNStreamState> stream_;
};

// Copies share one state; one thread at a time uses a model, its copies and each session.
class GTCRNModel {
public:
    GTCRNModel() = default;
    // Throws "GTCRN model requires state" for a null state.
    explicit GTCRNModel(std::shared_ptr<GTCRNModelState> state);

    // 16 kHz mono in, the same number of denoised samples out, through a fresh session.
    MonoWaveform denoise(const std::vector<float>& samples) const;
    std::unique_ptr<GTCRNStreamingSession> create_streaming_session() const;

    const std::shared_ptr<GTCRNModelState>& state() const { return state_; }

private:
    std::shared_ptr<GTCRNModelState> state_;
};

// Loads one GTCRN weight file (.safetensors, a sharded ".safetensors.index.json" or .gguf).
GTCRNModel load_gtcrn(const std::filesystem::path& path, const runtime::BackendOptions& options);
// CPU, device 0, the backend's default thread count.
GTCRNModel load_gtcrn(const std::filesystem::path& path);

// The analysis and synthesis window: the square root of the periodic Hann window of 512.
const std::vector<float>& gtcrn_window();

}  // namespace engine::enhance
