// GTCRN streaming sessions and offline denoising through a fresh session.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "audio/finite_samples.h"
#include "audio/stft.h"
#include "enhance/gtcrn/gtcrn_blocks.h"
#include "enhance/gtcrn/gtcrn_frame_graph.h"
#include "enhance/gtcrn/gtcrn_model.h"

namespace engine::enhance {
namespace {

// Shared by every check that finds no stream state or no frame graph, which includes a session
// that has been moved from.
constexpr char kNotInitialized[] = "GTCRN streaming session is not initialized";

// Each frame is 512 samples long and frames start every 256 samples. With `center` set, the signal
// is padded at both ends, and denoise's two-sample minimum depends on that padding.
audio::StftConfig gtcrn_stft_config() {
    audio::StftConfig config;
    config.n_fft = kGTCRNFftSize;
    config.hop_length = kGTCRNHopLength;
    config.win_length = kGTCRNFftSize;
    config.center = true;
    config.pad_mode = 0;
    return config;
}

}  // namespace

const std::vector<float>& gtcrn_window() {
    // Built on the first call and shared afterwards. Dividing by 512 rather than 511 makes the
    // Hann window periodic: hann[j] + hann[j + 256] = 1 - 0.5 (cos θ + cos(θ + π)) = 1. The square
    // root is applied on both analysis and synthesis, so their product, overlapped at hop 256,
    // adds up to one.
    static const std::vector<float> window = [] {
        std::vector<float> w(static_cast<std::size_t>(kGTCRNFftSize));
        const double pi = std::acos(-1.0);
        for (std::size_t j = 0; j < w.size(); ++j) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(j) / static_cast<double>(w.size()));
            // The clamp keeps a tiny negative value from rounding (possible near j = 0) out of the
            // square root.
            w[j] = static_cast<float>(std::sqrt(std::max(0.0, hann)));
        }
        return w;
    }();
    return window;
}

GTCRNStreamState::GTCRNStreamState() = default;
GTCRNStreamState::~GTCRNStreamState() = default;

// Each slot's convolution cache holds 16 × Tc × 33 floats, where Tc comes from
// gtcrn_cache_slot_frames for that slot. Each slot also has 16 TRA state values, and there are two
// inter states of 33 × 16. assign both resizes and zeroes, so one call serves the first sizing and
// every later reset.
void reset_gtcrn_caches(GTCRNStreamState& state) {
    for (std::size_t slot = 0; slot < kGTCRNConvCacheSlots; ++slot) {
        const auto frames = static_cast<std::size_t>(gtcrn_cache_slot_frames(static_cast<std::int64_t>(slot)));
        state.conv_caches[slot].assign(16 * frames * 33, 0.0f);
        state.tra_states[slot].assign(16, 0.0f);
    }
    for (auto& inter : state.inter_states) inter.assign(33 * 16, 0.0f);
}

// The null check runs before anything is allocated. The history is sized and zeroed before the
// graph is built, so the first frame starts from silence.
GTCRNStreamingSession::GTCRNStreamingSession(std::shared_ptr<GTCRNModelState> model) : model_(std::move(model)) {
    if (model_ == nullptr) throw std::runtime_error("GTCRN streaming session requires model state");
    stream_ = std::make_unique<GTCRNStreamState>();
    reset_gtcrn_caches(*stream_);
    stream_->graph = build_gtcrn_frame_graph(*model_);
}

// model_ may hold the last reference to the model state, and that state's destructor frees the
// backend. The stream, and with it the graph, therefore has to go first.
GTCRNStreamingSession::~GTCRNStreamingSession() {
    // The graph's buffer lives on the model's backend: drop it before the model.
    stream_.reset();
    model_.reset();
}

// A moved-from session has a null stream_ and a null model_. process_frame and reset on it then
// throw kNotInitialized.
GTCRNStreamingSession::GTCRNStreamingSession(GTCRNStreamingSession&& other) noexcept = default;

// stream_ is replaced before model_, so the old graph is destroyed while its old model, and so its
// backend, is still held. This is the same order the destructor uses.
GTCRNStreamingSession& GTCRNStreamingSession::operator=(GTCRNStreamingSession&& other) noexcept {
    if (this != &other) {
        stream_ = std::move(other.stream_);
        model_ = std::move(other.model_);
    }
    return *this;
}

void GTCRNStreamingSession::process_frame(const float* input, std::size_t input_count, float* output,
                                          std::size_t output_count) {
    // A null stream or graph means the session was moved from; the caller sees this as "not
    // initialized".
    if (input == nullptr || output == nullptr || stream_ == nullptr || stream_->graph == nullptr) {
        throw std::runtime_error(kNotInitialized);
    }
    if (input_count != kGTCRNFrameFloats || output_count != kGTCRNFrameFloats) {
        throw std::invalid_argument("GTCRN streaming frame must hold 514 floats (257 complex bins)");
    }
    stream_->graph->run(input, output, *stream_);
}

void GTCRNStreamingSession::process_frame(const std::vector<float>& input, std::vector<float>& output) {
    // Resizing first lets the output always pass the count check. An input of the wrong size still
    // throws.
    output.resize(kGTCRNFrameFloats);
    process_frame(input.data(), input.size(), output.data(), output.size());
}

// Only the history is zeroed. The graph and its buffer are kept for the next frame.
void GTCRNStreamingSession::reset() {
    if (stream_ == nullptr) throw std::runtime_error(kNotInitialized);
    reset_gtcrn_caches(*stream_);
}

GTCRNModel::GTCRNModel(std::shared_ptr<GTCRNModelState> state) : state_(std::move(state)) {
    if (state_ == nullptr) throw std::runtime_error("GTCRN model requires state");
}

std::unique_ptr<GTCRNStreamingSession> GTCRNModel::create_streaming_session() const {
    if (state_ == nullptr) throw std::runtime_error("GTCRN model is not initialized");
    return std::make_unique<GTCRNStreamingSession>(state_);
}

// The path is STFT, then each frame through one fresh streaming session in time order, then
// inverse STFT. The history therefore carries across block boundaries exactly as it would in live
// streaming.
MonoWaveform GTCRNModel::denoise(const std::vector<float>& samples) const {
    if (samples.empty()) throw std::runtime_error("GTCRN waveform input is empty");
    // Reflect padding mirrors around the first and last sample: one sample has no mirror.
    if (samples.size() < 2) throw std::runtime_error("GTCRN waveform input needs at least two samples");
    const audio::StftConfig config = gtcrn_stft_config();
    const std::vector<float>& window = gtcrn_window();
    const auto n = static_cast<std::int64_t>(samples.size());
    audio::FloatTensor spectrum = audio::compute_stft(samples, window, 1, n, config, 1);
    if (state_ == nullptr) throw std::runtime_error("GTCRN model is not initialized");

    const std::int64_t frames = spectrum.shape.at(2);
    const auto bins = static_cast<std::size_t>(kGTCRNBins);
    const auto t_count = static_cast<std::size_t>(frames);
    // The spectra are bin-major ([257, T, 2]) and frames go in frame-major:
    // blocks of frames are gathered and scattered so each pass reads runs of
    // consecutive frames of one bin. Each block's enhanced frames replace its
    // input frames in the same buffer once the whole block has been gathered.
    constexpr std::size_t kBlockFrames = 32;
    std::vector<float>& enhanced = spectrum.values;
    std::vector<float> block_in(kBlockFrames * kGTCRNFrameFloats), block_out(kBlockFrames * kGTCRNFrameFloats);
    auto session = std::make_unique<GTCRNStreamingSession>(state_);
    // With 70 frames the blocks hold 32, 32 and 6 frames; count takes the shorter last block.
    for (std::size_t t0 = 0; t0 < t_count; t0 += kBlockFrames) {
        const std::size_t count = std::min(kBlockFrames, t_count - t0);
        for (std::size_t k = 0; k < bins; ++k) {
            // In the [257, T, 2] layout, bin k of frame t0 starts at float (k T + t0) × 2, and
            // frames of one bin follow each other in pairs.
            const float* from = spectrum.values.data() + (k * t_count + t0) * 2;
            for (std::size_t i = 0; i < count; ++i) {
                // In the frame-major block, bin k of frame i sits at i × 514 + 2k, which is the
                // layout process_frame expects.
                block_in[i * kGTCRNFrameFloats + 2 * k] = from[2 * i];
                block_in[i * kGTCRNFrameFloats + 2 * k + 1] = from[2 * i + 1];
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            session->process_frame(block_in.data() + i * kGTCRNFrameFloats, kGTCRNFrameFloats,
                                   block_out.data() + i * kGTCRNFrameFloats, kGTCRNFrameFloats);
        }
        for (std::size_t k = 0; k < bins; ++k) {
            // The enhanced block is written back to the same offsets it was read from, so the
            // buffer keeps the [257, T, 2] layout that the inverse STFT reads.
            float* to = enhanced.data() + (k * t_count + t0) * 2;
            for (std::size_t i = 0; i < count; ++i) {
                to[2 * i] = block_out[i * kGTCRNFrameFloats + 2 * k];
                to[2 * i + 1] = block_out[i * kGTCRNFrameFloats + 2 * k + 1];
            }
        }
    }
    session.reset();  // the frame graph and its buffer go before the synthesis
    // Passing n as the length gives back exactly as many samples as came in.
    audio::FloatTensor waveform = audio::compute_istft(enhanced, window, 1, kGTCRNBins, frames, n, config, 1);
    // NaN or infinite output throws instead of being returned.
    if (!audio::all_samples_finite(waveform.values))
        throw std::runtime_error("GTCRN output contains non-finite samples");
    return MonoWaveform{kGTCRNSampleRate, std::move(waveform.values)};
}

}  // namespace engine::enhance
