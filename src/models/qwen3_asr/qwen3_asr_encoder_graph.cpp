/*
 * Builds and runs a fixed-shape ggml graph that turns a mel spectrogram with one given frame count
 * into audio embeddings. plan_qwen3_asr_encoder_layout first cuts the frames into chunks and
 * attention windows. The constructor sizes a no-alloc context from that layout and builds the
 * window mask. build() then lays out the convolutions, projection, per-chunk positions, token
 * packing, transformer layers and head, and allocates every intermediate on the backend. run()
 * copies features into zero-padded per-chunk rows, uploads them with the mask, computes, and reads
 * the output back; a graph fits only the weights, frame count, backend and thread count that
 * matches() compares.
 */
#include "models/qwen3_asr/qwen3_asr_encoder_graph.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/backend_selection.h"
#include "core/backend_tensor_io.h"
#include "core/graph_compute.h"
#include "models/qwen3_asr/qwen3_asr_encoder_layers.h"
#include "nn/activation_modules.h"
#include "nn/conv_modules.h"
#include "nn/linear_modules.h"
#include "nn/norm_modules.h"
#include "runtime/logging.h"

namespace engine::models::qwen3_asr {
namespace {

using Clock = std::chrono::steady_clock;

// Passed in the build context of every module this graph builds.
constexpr const char* kGraphLabel = "qwen3_asr.audio_encoder";
// Tensor objects the build creates, counted generously: the fixed part
// (input, convolutions, projection, positions, mask, head), each layer, and
// each chunk when the chunks' tokens cannot be packed as one view.
constexpr std::size_t kFixedTensors = 128;
constexpr std::size_t kTensorsPerChunk = 4;

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void log_ms(const char* key, Clock::time_point since) {
    if (runtime::timing_enabled()) runtime::log_timing_f64(key, elapsed_ms(since));
}

// Ceil(length / 2) three times: tokens of a chunk of that many frames after
// the three stride-2 convolutions (kernel 3, padding 1).
std::int64_t conv_stack_length(std::int64_t length) {
    // For 100 frames the passes give 50, 25, then 13; for 37 frames they give 19, 10, then 5.
    for (int i = 0; i < 3; ++i) length = (length + 1) / 2;
    return length;
}

// Every chunk but the last keeps all its convolution tokens, so the packed
// sequence is a prefix of the padded one.
bool packs_as_prefix(const Qwen3ASREncoderLayout& layout) {
    // The last chunk is exempt because its valid tokens sit at the front of its padded block, so a
    // prefix view still ends right after them; a single chunk always packs.
    for (std::size_t i = 0; i + 1 < layout.chunk_tokens.size(); ++i) {
        if (layout.chunk_tokens[i] != layout.conv_frames) return false;
    }
    return true;
}

std::size_t estimated_tensors(const Qwen3ASRAudioConfig& audio, const Qwen3ASREncoderLayout& layout) {
    std::size_t tensors =
        kFixedTensors + kQwen3ASREncoderTensorsPerLayer * static_cast<std::size_t>(audio.encoder_layers);
    // Only the concatenating path in build() grows with the chunk count; the prefix path adds a
    // fixed handful of tensors.
    if (!packs_as_prefix(layout)) tensors += kTensorsPerChunk * layout.chunk_lengths.size();
    return tensors;
}

// Room for `tensors` more tensor objects and the graph itself, checked before
// each stage so an underestimate is an exception rather than a ggml abort.
void require_room(ggml_context* context, std::size_t tensors) {
    // The graph's overhead is counted at every check because ggml_new_graph_custom runs last in
    // build() and must still find its space in this same context.
    const std::size_t needed = tensors * ggml_tensor_overhead() +
                               ggml_graph_overhead_custom(static_cast<std::size_t>(kQwen3ASREncoderGraphNodes), false);
    if (ggml_get_mem_size(context) - ggml_used_mem(context) < needed) {
        throw std::runtime_error("Qwen3 ASR audio encoder graph context is too small for the graph");
    }
}

nn::LogicalTensor gelu(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& x) {
    return nn::GELUModule::build(nn::GELUConfig{nn::kGeluExact}, ctx, x);
}

nn::LogicalTensor conv_gelu(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& x, std::int64_t in_channels,
                            std::int64_t out_channels, const nn::LogicalTensor& weight, const nn::LogicalTensor& bias) {
    const nn::Conv2dConfig config(in_channels, out_channels, 3, 3, 2, 2, 1, 1, 1, 1, true);
    const ggml_type type = weight.tensor->type;
    // The direct path needs contiguous F16 or F32 weights on the CPU backend; quantised or
    // non-contiguous weights and other backends go through Conv2dModule.
    if (ctx.backend == static_cast<std::int32_t>(runtime::BackendKind::Cpu) &&
        (type == GGML_TYPE_F16 || type == GGML_TYPE_F32) && ggml_is_contiguous(weight.tensor)) {
        // On the CPU the direct convolution gathers patches tile by tile into
        // cache-sized blocks instead of expanding the whole input first.
        nn::check_tensor_shape(weight, nn::TensorShape{out_channels, in_channels, 3, 3}, "weight");
        ggml_tensor* y = ggml_conv_2d_direct(ctx.ggml, weight.tensor, x.tensor, 2, 2, 1, 1, 1, 1);
        // The bias is reshaped to [1, 1, out_channels, 1] in ggml order, so ggml_add broadcasts it
        // over width, height and batch.
        y = ggml_add(ctx.ggml, y, ggml_reshape_4d(ctx.ggml, bias.tensor, 1, 1, out_channels, 1));
        // Each spatial size becomes ceil(n/2), the output of kernel 3, stride 2, padding 1; for
        // example, 128 mel rows by 100 frames give 64 by 50.
        const nn::TensorShape shape{x.shape.dims[0], out_channels, (x.shape.dims[2] + 1) / 2,
                                    (x.shape.dims[3] + 1) / 2};
        return gelu(ctx, nn::wrap_ggml_tensor(y, shape, GGML_TYPE_F32));
    }
    return gelu(ctx, nn::Conv2dModule::build(config, ctx, x, {weight, bias}));
}

}  // namespace

// Example: total 250 with size 100 gives {100, 100, 50}; total 200 gives {100, 100} with no
// zero-length tail.
std::vector<std::int64_t> split_lengths(std::int64_t total, std::int64_t size) {
    if (total <= 0 || size <= 0) throw std::invalid_argument("split_lengths requires positive sizes");
    std::vector<std::int64_t> lengths(static_cast<std::size_t>(total / size), size);
    if (total % size != 0) lengths.push_back(total % size);
    return lengths;
}

std::vector<float> build_window_mask(std::int64_t tokens, const std::vector<std::int64_t>& window_lengths) {
    std::int64_t covered = 0;
    for (std::int64_t w : window_lengths) {
        // Comparing against the tokens still uncovered catches an overrun before it is added, so
        // covered never exceeds tokens and the fill below stays inside each row.
        if (w <= 0 || w > tokens - covered) {
            throw std::runtime_error("Qwen3 ASR audio attention windows do not cover all tokens");
        }
        covered += w;
    }
    // Catches windows that stop short of the last token.
    if (covered != tokens) throw std::runtime_error("Qwen3 ASR audio attention windows do not cover all tokens");
    const auto n = static_cast<std::size_t>(tokens);
    // Row-major, with rows as queries and columns as keys, so entry (row, col) is at row × n +
    // col. For example, tokens 5 with windows {3, 2} zero rows 0-2 × cols 0-2 and rows 3-4 × cols
    // 3-4 and leave the rest at -inf.
    std::vector<float> mask(n * n, -std::numeric_limits<float>::infinity());
    std::size_t start = 0;
    for (std::int64_t w : window_lengths) {
        const auto width = static_cast<std::size_t>(w);
        for (std::size_t row = start; row < start + width; ++row) {
            std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(row * n + start), width, 0.0f);
        }
        start += width;
    }
    return mask;
}

Qwen3ASREncoderLayout plan_qwen3_asr_encoder_layout(const Qwen3ASRAudioConfig& audio, std::int64_t frames) {
    Qwen3ASREncoderLayout layout;
    layout.frames = frames;
    // With n_window 50, 250 frames split into {100, 100, 50}; the padded chunk width is 100 and
    // conv_frames is 13.
    layout.chunk_frames = 2 * audio.n_window;
    if (frames <= 0 || layout.chunk_frames <= 0) {
        throw std::runtime_error("Qwen3 ASR audio chunk lengths require positive sizes");
    }
    layout.chunk_lengths = split_lengths(frames, layout.chunk_frames);
    layout.max_chunk_frames = *std::max_element(layout.chunk_lengths.begin(), layout.chunk_lengths.end());
    // Every chunk is padded to the widest one, so this one token count fits all convolution
    // outputs.
    layout.conv_frames = conv_stack_length(layout.max_chunk_frames);
    for (std::int64_t length : layout.chunk_lengths) {
        const std::int64_t tokens = qwen3_asr_audio_token_count(length);
        // The token rule is fixed at 13 tokens per 100 frames; with another
        // chunk width it can ask for more tokens than a chunk has.
        if (tokens > layout.conv_frames) {
            throw std::runtime_error("Qwen3 ASR audio encoder chunk of " + std::to_string(length) + " frames needs " +
                                     std::to_string(tokens) + " tokens but its convolutions give " +
                                     std::to_string(layout.conv_frames) + " (n_window must be 50)");
        }
        layout.chunk_tokens.push_back(tokens);
        layout.total_tokens += tokens;
    }
    const std::int64_t most_tokens = *std::max_element(layout.chunk_tokens.begin(), layout.chunk_tokens.end());
    // This is integer division. For example, n_window_infer 400 and chunk_frames 100 give 4 chunks
    // per window, so with most_tokens 13 a window holds 52 tokens. An n_window_infer below
    // chunk_frames gives 0, which is rejected below.
    layout.window_tokens = (audio.n_window_infer / layout.chunk_frames) * most_tokens;
    // conv_frames is checked as well because build() reads that many rows of the positional table
    // for every chunk, even when total_tokens is smaller.
    if (layout.total_tokens > audio.max_source_positions || layout.conv_frames > audio.max_source_positions) {
        throw std::runtime_error("Qwen3 ASR audio encoder token count exceeds max_source_positions");
    }
    if (layout.window_tokens <= 0) {
        throw std::runtime_error("Qwen3 ASR audio attention window lengths require positive sizes");
    }
    // The last window takes the remainder, so the windows cover total_tokens exactly, as
    // build_window_mask requires.
    layout.window_lengths = split_lengths(layout.total_tokens, layout.window_tokens);
    return layout;
}

// The context holds only tensor headers and the graph, because it is created with no_alloc. Tensor
// data lives in the backend buffer that the allocator creates.
std::size_t qwen3_asr_encoder_context_bytes(const Qwen3ASRAudioConfig& audio, const Qwen3ASREncoderLayout& layout) {
    return ggml_graph_overhead_custom(static_cast<std::size_t>(kQwen3ASREncoderGraphNodes), false) +
           estimated_tensors(audio, layout) * ggml_tensor_overhead();
}

Qwen3ASRAudioEncoderGraph::Qwen3ASRAudioEncoderGraph(std::shared_ptr<const Qwen3ASRAssets> assets,
                                                     std::shared_ptr<const Qwen3ASRAudioEncoderWeights> weights,
                                                     ggml_backend_t backend, runtime::BackendKind backend_kind,
                                                     std::int32_t threads, std::uint64_t arena_bytes,
                                                     std::int64_t frames)
    : assets_(std::move(assets)),
      weights_(std::move(weights)),
      backend_(backend),
      backend_kind_(backend_kind),
      threads_(std::max<std::int32_t>(threads, 1)) {
    if (!assets_ || !weights_) throw std::runtime_error("Qwen3 ASR audio encoder graph requires assets and weights");
    if (backend_ == nullptr) throw std::runtime_error("Qwen3 ASR audio encoder backend is not initialized");
    if (frames < 1) throw std::runtime_error("Qwen3 ASR audio encoder graph requires positive frame count");
    const auto started = Clock::now();
    const Qwen3ASRAudioConfig& audio = assets_->config.audio;
    layout_ = plan_qwen3_asr_encoder_layout(audio, frames);

    context_bytes_ = qwen3_asr_encoder_context_bytes(audio, layout_);
    // The estimated tensor count must fit within the node capacity the graph is created with.
    if (estimated_tensors(audio, layout_) > static_cast<std::size_t>(kQwen3ASREncoderGraphNodes)) {
        throw std::runtime_error("Qwen3 ASR audio encoder graph needs more than " +
                                 std::to_string(kQwen3ASREncoderGraphNodes) + " nodes");
    }
    if (context_bytes_ > arena_bytes) {
        throw std::runtime_error("Qwen3 ASR audio encoder graph arena is too small: the graph needs " +
                                 std::to_string(context_bytes_) + " bytes, the arena holds " +
                                 std::to_string(arena_bytes));
    }
    // no_alloc is true, so ggml_gallocr in build() places every tensor's data on the backend.
    ggml_init_params params{context_bytes_, nullptr, true};
    context_ = ggml_init(params);
    if (context_ == nullptr) throw std::runtime_error("failed to initialize Qwen3 ASR audio encoder graph context");
    // A throwing constructor never runs the destructor, so a failure in mask building or build()
    // frees the context and allocator here before rethrowing.
    try {
        // The mask is built before build() because build() uploads mask_ once allocation succeeds.
        mask_ = build_window_mask(layout_.total_tokens, layout_.window_lengths);
        build();
    } catch (...) {
        release();
        throw;
    }
    if (runtime::timing_enabled())
        runtime::log_timing_f64("qwen3_asr.audio_encoder.graph.build_ms", elapsed_ms(started));
    runtime::log_trace_i64("qwen3_asr.audio_encoder.frames", frames);
}

Qwen3ASRAudioEncoderGraph::~Qwen3ASRAudioEncoderGraph() { release(); }

void Qwen3ASRAudioEncoderGraph::release() noexcept {
    // Backend graph state tied to cgraph_ is cleared while cgraph_ is still valid, since freeing
    // the context below frees the graph with it.
    if (backend_ != nullptr && cgraph_ != nullptr) core::clear_cuda_graph(backend_, cgraph_, true);
    if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
    allocator_ = nullptr;
    if (context_ != nullptr) ggml_free(context_);
    context_ = nullptr;
    cgraph_ = nullptr;
    input_ = mask_tensor_ = output_ = nullptr;
}

std::size_t Qwen3ASRAudioEncoderGraph::context_used_bytes() const {
    return context_ != nullptr ? ggml_used_mem(context_) : 0;
}

std::size_t Qwen3ASRAudioEncoderGraph::compute_buffer_bytes() const {
    // Buffer index 0 is the allocator's only buffer, since it was created with a single buffer
    // type.
    return allocator_ != nullptr ? ggml_gallocr_get_buffer_size(allocator_, 0) : 0;
}

bool Qwen3ASRAudioEncoderGraph::matches(const Qwen3ASRAudioEncoderWeights* weights, std::int64_t frames,
                                        ggml_backend_t backend, std::int32_t threads) const {
    // Weights are compared by address, so another weights object with equal contents does not
    // match. Threads are clamped as in the constructor, so 0 and 1 both match a one-thread graph.
    return weights == weights_.get() && frames == layout_.frames && backend == backend_ &&
           std::max<std::int32_t>(threads, 1) == threads_;
}

void Qwen3ASRAudioEncoderGraph::build() {
    const Qwen3ASRAudioConfig& audio = assets_->config.audio;
    const Qwen3ASRAudioEncoderWeights& w = *weights_;
    const nn::ModuleBuildContext ctx{context_, kGraphLabel, static_cast<std::int32_t>(backend_kind_)};
    const auto chunks = static_cast<std::int64_t>(layout_.chunk_lengths.size());
    const std::int64_t mels = audio.num_mel_bins;
    const std::int64_t hidden = audio.downsample_hidden_size;
    const std::int64_t rows = qwen3_asr_conv_output_rows(mels);
    const std::int64_t tokens = layout_.conv_frames;
    const std::int64_t width = audio.d_model;
    const std::int64_t total = layout_.total_tokens;

    // In ggml order the input is [max_chunk_frames, mels, chunks]: one row per mel bin for each
    // chunk, padded to the widest chunk, and run() fills it.
    input_ = ggml_new_tensor_3d(context_, GGML_TYPE_F32, layout_.max_chunk_frames, mels, chunks);
    ggml_set_name(input_, "qwen3_asr.audio_encoder.input");
    ggml_set_input(input_);
    // The input is viewed as a batch of `chunks` images with one channel, mels high and
    // max_chunk_frames wide, the layout the 2-D convolutions take.
    nn::LogicalTensor x =
        nn::wrap_ggml_tensor(ggml_reshape_4d(context_, input_, layout_.max_chunk_frames, mels, 1, chunks),
                             nn::TensorShape{chunks, 1, mels, layout_.max_chunk_frames}, GGML_TYPE_F32);
    // Each convolution halves the mel rows and the frames, rounding up; after three of them the
    // shape must be [chunks, hidden, rows, conv_frames].
    x = conv_gelu(ctx, x, 1, hidden, w.conv2d1_weight, w.conv2d1_bias);
    x = conv_gelu(ctx, x, hidden, hidden, w.conv2d2_weight, w.conv2d2_bias);
    x = conv_gelu(ctx, x, hidden, hidden, w.conv2d3_weight, w.conv2d3_bias);
    nn::check_tensor_shape(x, nn::TensorShape{chunks, hidden, rows, tokens}, "Qwen3 ASR audio encoder convolutions");

    // [chunks, hidden, rows, tokens] -> [chunks, tokens, hidden × rows]: a
    // token's features are channel-major (channel × rows + row).
    ggml_tensor* reordered = ggml_cont(context_, ggml_permute(context_, x.tensor, 2, 0, 1, 3));
    x = nn::wrap_ggml_tensor(ggml_reshape_3d(context_, reordered, hidden * rows, tokens, chunks),
                             nn::TensorShape{chunks, tokens, hidden * rows}, GGML_TYPE_F32);
    // There is no bias, and the input size must match conv_out_weight, which is declared as
    // {width, hidden × rows}.
    x = nn::LinearModule::build(nn::LinearConfig(hidden * rows, width, false), ctx, x,
                                {w.conv_out_weight, std::nullopt});

    // Positions restart in every chunk: rows 0..tokens-1 of the table, broadcast over chunks.
    ggml_tensor* table = w.positional_embedding.tensor;
    // Uses the table's row stride and takes its first `tokens` rows, which needs conv_frames ≤
    // max_source_positions (checked in the plan). ggml_add broadcasts this [width, tokens] view
    // over the chunk axis.
    ggml_tensor* positions = ggml_view_2d(context_, table, width, tokens, table->nb[1], 0);
    ggml_tensor* placed = ggml_add(context_, x.tensor, positions);

    // Packing drops the padding tokens of a short last chunk.
    ggml_tensor* packed = nullptr;
    if (packs_as_prefix(layout_)) {
        // placed is contiguous [width, tokens, chunks], so the rows of all chunks follow one
        // another. For example, chunk_tokens {13, 13, 7} with conv_frames 13 keep rows 0-32 and
        // drop the last 6 padding rows.
        packed = ggml_view_2d(context_, placed, width, total, placed->nb[1], 0);
    } else {
        // Each chunk's first `keep` rows are copied out at offset i × nb[2] and concatenated along
        // the token axis.
        for (std::int64_t i = 0; i < chunks; ++i) {
            const std::int64_t keep = layout_.chunk_tokens[static_cast<std::size_t>(i)];
            ggml_tensor* part = ggml_cont(context_, ggml_view_2d(context_, placed, width, keep, placed->nb[1],
                                                                 static_cast<std::size_t>(i) * placed->nb[2]));
            packed = packed == nullptr ? part : ggml_concat(context_, packed, part, 1);
        }
    }
    // The reshape needs contiguous data; the result [1, total, width] is the input to the first
    // layer.
    x = nn::wrap_ggml_tensor(ggml_reshape_3d(context_, ggml_cont(context_, packed), width, total, 1),
                             nn::TensorShape{1, total, width}, GGML_TYPE_F32);

    // In ggml order ne0 runs over keys, which matches the row-major host mask; the data is written
    // only after allocation.
    mask_tensor_ = ggml_new_tensor_2d(context_, GGML_TYPE_F32, total, total);
    ggml_set_name(mask_tensor_, "qwen3_asr.audio_encoder.mask");
    ggml_set_input(mask_tensor_);

    const Qwen3ASREncoderLayerShape shape{width, audio.encoder_attention_heads, audio.encoder_ffn_dim};
    for (const Qwen3ASRAudioEncoderLayerWeights& layer : w.layers) {
        // Every layer receives the same mask tensor, and room is rechecked before each one so an
        // underestimate surfaces as an exception.
        require_room(context_, kQwen3ASREncoderTensorsPerLayer);
        x = build_qwen3_asr_encoder_layer(ctx, x, layer, shape, mask_tensor_);
    }

    require_room(context_, 32);
    const nn::NormConfig norm(width, 1e-5f);
    x = nn::LayerNormModule::build(norm, ctx, x, nn::NormWeights{w.ln_post_weight, w.ln_post_bias});
    x = gelu(ctx, nn::LinearModule::build(nn::LinearConfig(width, width), ctx, x, {w.proj1_weight, w.proj1_bias}));
    x = nn::LinearModule::build(nn::LinearConfig(width, audio.output_dim), ctx, x, {w.proj2_weight, w.proj2_bias});
    output_ = x.tensor;
    ggml_set_name(output_, "qwen3_asr.audio_encoder.output");
    ggml_set_output(output_);
    // The output is [1, total, output_dim]; these counts label what run() returns.
    output_tokens_ = total;
    output_dim_ = audio.output_dim;

    // The graph is created last, in the space require_room kept free.
    cgraph_ = ggml_new_graph_custom(context_, static_cast<std::size_t>(kQwen3ASREncoderGraphNodes), false);
    ggml_build_forward_expand(cgraph_, output_);

    allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
    // On failure the allocator is freed, cached CUDA pool memory is trimmed, and allocation is
    // tried once more with a new allocator. A second failure throws, and the constructor then
    // releases what was built.
    if (allocator_ == nullptr || !ggml_gallocr_alloc_graph(allocator_, cgraph_)) {
        if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
        core::trim_cuda_pools(backend_);
        allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
        if (allocator_ == nullptr || !ggml_gallocr_alloc_graph(allocator_, cgraph_)) {
            throw std::runtime_error("failed to allocate Qwen3 ASR audio encoder graph");
        }
    }
    // The mask tensor has backend memory only after allocation, so it is filled here.
    ggml_backend_tensor_set(mask_tensor_, mask_.data(), 0, mask_.size() * sizeof(float));
}

AudioEmbeddings Qwen3ASRAudioEncoderGraph::run(const Qwen3ASRAudioFeatures& features) {
    const Qwen3ASRAudioConfig& audio = assets_->config.audio;
    // Only the frame count the graph was built for is accepted; any other count needs another
    // graph.
    if (features.n_mels != audio.num_mel_bins || features.n_frames != layout_.frames) {
        throw std::runtime_error("Qwen3 ASR audio encoder feature shape mismatch");
    }
    // features.values is mel-major: the value for mel j and frame t is at j × n_frames + t.
    if (features.values.size() != static_cast<std::size_t>(features.n_mels * features.n_frames)) {
        throw std::runtime_error("Qwen3 ASR audio encoder feature value count mismatch");
    }
    const auto upload_started = Clock::now();
    const auto mels = static_cast<std::size_t>(audio.num_mel_bins);
    const auto width = static_cast<std::size_t>(layout_.max_chunk_frames);
    const auto frames = static_cast<std::size_t>(features.n_frames);
    // assign refills the whole buffer with zeros on every call, so the padding of a short last
    // chunk is always zero.
    input_staging_.assign(layout_.chunk_lengths.size() * mels * width, 0.0f);
    std::size_t start = 0;
    // Chunk i, mel j starts at (i × mels + j) × width. For example, with 250 frames and chunks
    // {100, 100, 50}, chunk 2 takes frames 200-249 into its first 50 columns and leaves 50 zeros.
    for (std::size_t i = 0; i < layout_.chunk_lengths.size(); ++i) {
        const auto length = static_cast<std::size_t>(layout_.chunk_lengths[i]);
        for (std::size_t j = 0; j < mels; ++j) {
            const float* from = features.values.data() + j * frames + start;
            std::copy(from, from + length,
                      input_staging_.begin() + static_cast<std::ptrdiff_t>((i * mels + j) * width));
        }
        start += length;
    }
    ggml_backend_tensor_set(input_, input_staging_.data(), 0, input_staging_.size() * sizeof(float));
    // The mask is uploaded again, together with the input, before every compute.
    ggml_backend_tensor_set(mask_tensor_, mask_.data(), 0, mask_.size() * sizeof(float));
    log_ms("qwen3_asr.audio_encoder.input_upload_ms", upload_started);

    const auto compute_started = Clock::now();
    core::set_cpu_backend_threads(backend_, threads_);
    const std::int32_t status = core::compute_backend_graph(backend_, cgraph_, nullptr);
    // Synchronising before the timer stops makes the compute time include queued backend work; the
    // status is checked only after the time is logged.
    ggml_backend_synchronize(backend_);
    log_ms("qwen3_asr.audio_encoder.graph.compute_ms", compute_started);
    if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("Qwen3 ASR audio encoder graph compute failed");

    const auto read_started = Clock::now();
    AudioEmbeddings embeddings;
    // The output holds output_tokens_ × output_dim_ floats.
    core::read_tensor_f32_into(output_, embeddings.values);
    log_ms("qwen3_asr.audio_encoder.output_read_ms", read_started);
    embeddings.tokens = output_tokens_;
    embeddings.hidden = output_dim_;
    return embeddings;
}

}  // namespace engine::models::qwen3_asr
