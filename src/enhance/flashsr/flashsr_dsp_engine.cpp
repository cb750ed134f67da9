#include "enhance/flashsr/flashsr_dsp_engine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/backend_tensor_io.h"
#include "enhance/flashsr/flashsr_kernels.h"
#include "runtime/large_page_memory.h"
#include "runtime/parallel_for.h"

namespace engine::enhance {
namespace {

constexpr std::int64_t C = kFlashSrChannels;
constexpr std::int64_t K = kFlashSrFilterTaps;
constexpr std::int64_t kBlockFrames = 256;
// Frames of one parallel work item of the 32-to-32 convolutions (a multiple
// of every kernel's tile width) and of the snakes.
constexpr std::int64_t kConvBlockFrames = 384;
constexpr std::int64_t kSnakeChunkFrames = 2048;

std::vector<float> host_copy(const nn::LogicalTensor& tensor, std::size_t expected) {
    std::vector<float> values = core::read_tensor_f32(tensor.tensor);
    if (values.size() != expected) throw std::runtime_error("FlashSR engine weight size mismatch");
    return values;
}

std::vector<float> host_copy(const std::optional<nn::LogicalTensor>& tensor, std::size_t expected) {
    if (!tensor.has_value()) throw std::runtime_error("FlashSR engine weight size mismatch");
    return host_copy(*tensor, expected);
}

FlashSrHostResblock copy_resblock(const FlashSrResblockWeights& block) {
    FlashSrHostResblock host;
    host.kernel_size = static_cast<std::int32_t>(block.convs1[0].kernel_size);
    const std::size_t weight_count = static_cast<std::size_t>(C * C * host.kernel_size);
    for (int j = 0; j < 3; ++j) {
        host.convs1_weight[j] = host_copy(block.convs1[j].weight, weight_count);
        host.convs1_bias[j] = host_copy(block.convs1[j].bias, C);
        host.convs2_weight[j] = host_copy(block.convs2[j].weight, weight_count);
        host.convs2_bias[j] = host_copy(block.convs2[j].bias, C);
    }
    for (int n = 0; n < 6; ++n) {
        host.alpha[n] = host_copy(block.activations[n].alpha, C);
        host.inv_beta[n] = host_copy(block.activations[n].inv_beta, C);
    }
    return host;
}

std::int64_t clamp_frame(std::int64_t index, std::int64_t frames) {
    return std::clamp<std::int64_t>(index, 0, frames - 1);
}

}  // namespace

// 32 channels of `frames` samples each, channel-major, every row with the
// zero frames around it that the convolutions read. Tens of megabytes for a
// window, so taken from large pages: a few page faults instead of thousands.
struct FlashSrEngineSignal {
    std::int64_t frames = 0;
    std::int64_t stride = 0;
    std::size_t bytes = 0;
    float* data = nullptr;

    explicit FlashSrEngineSignal(std::int64_t frame_count)
        : frames(frame_count),
          stride((kFlashSrRowLeftPad + frame_count + kFlashSrRowRightPad + 15) / 16 * 16),
          bytes(static_cast<std::size_t>(C * stride) * sizeof(float)),
          data(static_cast<float*>(runtime::large_page_resource()->allocate(bytes, 64))) {
        for (std::int64_t c = 0; c < C; ++c) {
            std::fill_n(row(c) - kFlashSrRowLeftPad, kFlashSrRowLeftPad, 0.0f);
            std::fill_n(row(c) + frames, stride - kFlashSrRowLeftPad - frames, 0.0f);
        }
    }
    ~FlashSrEngineSignal() { runtime::large_page_resource()->deallocate(data, bytes, 64); }
    FlashSrEngineSignal(const FlashSrEngineSignal&) = delete;
    FlashSrEngineSignal& operator=(const FlashSrEngineSignal&) = delete;

    float* row(std::int64_t c) { return data + c * stride + kFlashSrRowLeftPad; }
    const float* row(std::int64_t c) const { return data + c * stride + kFlashSrRowLeftPad; }
};

// Taps of a [output][input][tap] weight reordered to [input][tap][output], so
// that a convolution tile reads the taps of its output channels together.
std::vector<float> FlashSrDspEngine::conv_taps(const std::vector<float>& weight, std::int32_t kernel) {
    std::vector<float> taps(weight.size());
    for (std::int64_t o = 0; o < C; ++o) {
        for (std::int64_t c = 0; c < C; ++c) {
            for (std::int64_t k = 0; k < kernel; ++k) taps[(c * kernel + k) * C + o] = weight[(o * C + c) * kernel + k];
        }
    }
    return taps;
}

FlashSrDspEngine::FlashSrDspEngine(const FlashSrWeights& weights)
    : threads_(static_cast<std::size_t>(std::max(1, weights.threads))) {
    conv_pre_weight_ = host_copy(weights.conv_pre.weight, C * 7);
    conv_pre_bias_ = host_copy(weights.conv_pre.bias, C);
    conv_post_weight_ = host_copy(weights.conv_post.weight, C * 7);
    block_a_ = copy_resblock(weights.resblock_a);
    block_b_ = copy_resblock(weights.resblock_b);
    post_alpha_ = host_copy(weights.activation_post.alpha, C);
    post_inv_beta_ = host_copy(weights.activation_post.inv_beta, C);
    const std::vector<float> downsample = host_copy(weights.downsample_filter, C * C * K);
    lowpass_.assign(downsample.begin(), downsample.begin() + K);
    upsample_taps_.resize(K);
    for (std::int64_t k = 0; k < K; ++k) upsample_taps_[k] = 2.0f * lowpass_[K - 1 - k];
    downsample_taps_ = lowpass_;
    const FlashSrHostResblock* blocks[2] = {&block_a_, &block_b_};
    for (int b = 0; b < 2; ++b) {
        for (int j = 0; j < 3; ++j) {
            block_taps_[b].convs1[j] = conv_taps(blocks[b]->convs1_weight[j], blocks[b]->kernel_size);
            block_taps_[b].convs2[j] = conv_taps(blocks[b]->convs2_weight[j], blocks[b]->kernel_size);
        }
    }
}

void FlashSrDspEngine::conv(const std::vector<float>& taps, const std::vector<float>& bias, std::int32_t kernel,
                            std::int32_t dilation, const Signal& input, Signal& output, const Signal* residual,
                            const Signal* mean_with) const {
    FlashSrConvRows rows;
    rows.input = input.row(0);
    rows.input_stride = input.stride;
    rows.taps = taps.data();
    rows.bias = bias.data();
    rows.kernel = kernel;
    rows.dilation = dilation;
    rows.output = output.row(0);
    rows.residual = residual != nullptr ? residual->row(0) : nullptr;
    rows.mean_with = mean_with != nullptr ? mean_with->row(0) : nullptr;
    rows.output_stride = output.stride;
    const std::int64_t frames = input.frames;
    const std::int64_t blocks = (frames + kConvBlockFrames - 1) / kConvBlockFrames;
    runtime::parallel_for(blocks, 1, threads_, [&](std::size_t, std::int64_t first, std::int64_t last) {
        flashsr_conv_frames(rows, first * kConvBlockFrames, std::min(frames, last * kConvBlockFrames));
    });
}

void FlashSrDspEngine::snake(const std::vector<float>& alpha, const std::vector<float>& inv_beta, const Signal& input,
                             Signal& output) const {
    const std::int64_t frames = input.frames;
    const std::int64_t chunks = (frames + kSnakeChunkFrames - 1) / kSnakeChunkFrames;
    // Scratch rows per participant of the loop, reused across its chunks.
    std::vector<FlashSrSnakeScratch> scratch(runtime::parallel_slots(C * chunks, 1, threads_));
    runtime::parallel_for(C * chunks, 1, threads_, [&](std::size_t slot, std::int64_t first, std::int64_t last) {
        for (std::int64_t item = first; item < last; ++item) {
            const std::int64_t c = item / chunks;
            const std::int64_t begin = item % chunks * kSnakeChunkFrames;
            flashsr_snake_frames(input.row(c), frames, alpha[c], inv_beta[c], upsample_taps_.data(),
                                 downsample_taps_.data(), begin, std::min(frames, begin + kSnakeChunkFrames),
                                 output.row(c), scratch[slot]);
        }
    });
}

// The residual block from `input` into `output` (which may be `input`
// itself): each dilation's two snakes and convolutions go through the scratch
// signals, the second convolution adds the running value. With `mean_with`,
// the block's last step writes (mean_with + result) * 0.5 instead.
void FlashSrDspEngine::resblock(const FlashSrHostResblock& block, const BlockTaps& taps, const Signal& input,
                                Signal& output, const Signal* mean_with, Signal& s, Signal& c) const {
    constexpr std::int32_t kDilations[3] = {1, 3, 5};
    const Signal* value = &input;
    for (int i = 0; i < 3; ++i) {
        snake(block.alpha[2 * i], block.inv_beta[2 * i], *value, s);
        conv(taps.convs1[i], block.convs1_bias[i], block.kernel_size, kDilations[i], s, c, nullptr, nullptr);
        snake(block.alpha[2 * i + 1], block.inv_beta[2 * i + 1], c, s);
        conv(taps.convs2[i], block.convs2_bias[i], block.kernel_size, 1, s, output, value,
             i == 2 ? mean_with : nullptr);
        value = &output;
    }
}

FlashSrEngineWorkspace::FlashSrEngineWorkspace() = default;
FlashSrEngineWorkspace::~FlashSrEngineWorkspace() = default;

std::vector<float> FlashSrDspEngine::forward(const std::vector<float>& input) const {
    FlashSrEngineWorkspace workspace;
    return forward(input, workspace);
}

std::vector<float> FlashSrDspEngine::forward(const std::vector<float>& input, FlashSrEngineWorkspace& workspace) const {
    const std::int64_t frames = static_cast<std::int64_t>(input.size());
    if (frames < 1) throw std::runtime_error("FlashSR input waveform is empty");
    // h at the input rate; g, a, s and c at three times that. Every frame of
    // each is written before it is read, so kept signals need no clearing.
    const std::int64_t up = 3 * frames;
    if (workspace.frames_ != frames) {
        workspace.signals_.clear();
        workspace.frames_ = 0;
        workspace.signals_.push_back(std::make_unique<Signal>(frames));
        for (int i = 0; i < 4; ++i) workspace.signals_.push_back(std::make_unique<Signal>(up));
        workspace.frames_ = frames;
    }
    Signal& h = *workspace.signals_[0];
    Signal& g = *workspace.signals_[1];
    Signal& a = *workspace.signals_[2];
    Signal& s = *workspace.signals_[3];
    Signal& c = *workspace.signals_[4];
    runtime::parallel_for(frames, 4096, threads_, [&](std::size_t, std::int64_t first, std::int64_t last) {
        for (std::int64_t c = 0; c < C; ++c) {
            const float* w = conv_pre_weight_.data() + c * 7;
            float* out = h.row(c);
            for (std::int64_t t = first; t < last; ++t) {
                float sum = conv_pre_bias_[c];
                for (std::int64_t k = 0; k < 7; ++k) {
                    const std::int64_t src = t + k - 3;
                    if (src >= 0 && src < frames) sum += w[k] * input[static_cast<std::size_t>(src)];
                }
                out[t] = sum;
            }
        }
    });

    // Linear upsampling by 3 at half-pixel centres. Output frame j reads the
    // source position (j + 0.5) / 3 - 0.5 = (j - 1) / 3, whose floor and
    // fraction come from integer division: exact at any length, where the
    // position in floats would drift by thousandths of a frame.
    // Each chunk finds its frames' sources and weights once, then fills the
    // 32 rows with them.
    constexpr float kThirds[3] = {0.0f, 1.0f / 3.0f, 2.0f / 3.0f};
    constexpr std::int64_t kUpsampleGrain = 4096;
    std::vector<std::int64_t> sources(
        static_cast<std::size_t>(2 * kUpsampleGrain * runtime::parallel_slots(up, kUpsampleGrain, threads_)));
    std::vector<float> weights(sources.size() / 2);
    runtime::parallel_for(up, kUpsampleGrain, threads_, [&](std::size_t slot, std::int64_t first, std::int64_t last) {
        std::int64_t* i0 = sources.data() + 2 * kUpsampleGrain * slot;
        std::int64_t* i1 = i0 + kUpsampleGrain;
        float* w = weights.data() + kUpsampleGrain * slot;
        for (std::int64_t j = first; j < last; ++j) {
            const std::int64_t base = (j + 2) / 3 - 1;  // floor((j - 1) / 3)
            i0[j - first] = clamp_frame(base, frames);
            i1[j - first] = clamp_frame(base + 1, frames);
            // Before frame 0 the position is clamped up to it: weight 0.
            w[j - first] = base < 0 ? 0.0f : kThirds[j - 1 - 3 * base];
        }
        for (std::int64_t c = 0; c < C; ++c) {
            const float* src = h.row(c);
            float* out = g.row(c) + first;
            for (std::int64_t j = 0; j < last - first; ++j) out[j] = src[i0[j]] * (1.0f - w[j]) + src[i1[j]] * w[j];
        }
    });

    // Block A from g into a; block B in place on g, its last step writing
    // the mean of the two blocks.
    resblock(block_a_, block_taps_[0], g, a, nullptr, s, c);
    resblock(block_b_, block_taps_[1], g, g, &a, s, c);
    Signal& b = s;
    snake(post_alpha_, post_inv_beta_, g, b);

    std::vector<float> output(static_cast<std::size_t>(up));
    const std::int64_t blocks = (up + kBlockFrames - 1) / kBlockFrames;
    runtime::parallel_for(blocks, 1, threads_, [&](std::size_t, std::int64_t first, std::int64_t last) {
        float acc[kBlockFrames];
        for (std::int64_t block = first; block < last; ++block) {
            const std::int64_t t0 = block * kBlockFrames;
            const std::int64_t n = std::min(kBlockFrames, up - t0);
            std::fill(acc, acc + n, 0.0f);
            for (std::int64_t c = 0; c < C; ++c) {
                const float* z = b.row(c);
                for (std::int64_t k = 0; k < 7; ++k) {
                    const std::int64_t offset = k - 3;
                    const std::int64_t lo = std::max<std::int64_t>(0, -offset - t0);
                    const std::int64_t hi = std::min<std::int64_t>(n, up - offset - t0);
                    const float wk = conv_post_weight_[c * 7 + k];
                    for (std::int64_t i = lo; i < hi; ++i) acc[i] += wk * z[t0 + offset + i];
                }
            }
            for (std::int64_t i = 0; i < n; ++i) output[static_cast<std::size_t>(t0 + i)] = std::tanh(acc[i]);
        }
    });
    return output;
}

}  // namespace engine::enhance
