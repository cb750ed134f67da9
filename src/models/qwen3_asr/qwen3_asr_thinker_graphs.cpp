/*
 * Builds and runs the thinker's three ggml graphs over one shared weights runtime. Prefill and
 * classification share a prompt base: it embeds the token ids, writes audio rows over the
 * embeddings at the placeholder positions, and feeds the result with RoPE positions to the causal
 * decoder. Decode runs one token at a time against a static key/value cache. Each graph lives in
 * its own no-alloc context sized by the caller's arena. A failed build frees whatever it had made
 * and rethrows. A run checks and uploads its inputs, computes, synchronizes, then reads the
 * results back to the host.
 */
#include "models/qwen3_asr/qwen3_asr_thinker_graphs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/backend_selection.h"
#include "core/backend_tensor_io.h"
#include "core/graph_compute.h"
#include "nn/lookup_modules.h"
#include "nn/qwen_decoder.h"
#include "nn/qwen_masks.h"
#include "runtime/logging.h"

namespace engine::models::qwen3_asr {
namespace {

using Clock = std::chrono::steady_clock;

// Tensor objects a thinker graph creates, counted generously: inputs,
// embedding and head, then each decoder layer (about 40 in every form).
constexpr std::size_t kFixedTensors = 64;
constexpr std::size_t kTensorsPerLayer = 96;

// Uses the steady clock, so wall-clock changes never skew a timing.
double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The elapsed time is computed only when timing is enabled, so a disabled log costs one check.
void log_ms(const std::string& key, Clock::time_point since) {
    if (runtime::timing_enabled()) runtime::log_timing_f64(key, elapsed_ms(since));
}

// The no-alloc context a graph is built in. Its size is the caller's arena;
// a context too small for the graph would end the process inside ggml, so
// the need is checked first.
ggml_context* create_graph_context(std::uint64_t arena_bytes, std::int64_t layers, const std::string& what) {
    // Example with 28 layers: 64 + 96 * 28 = 2752 tensor slots at ggml_tensor_overhead() bytes
    // each, plus the overhead of a graph with kQwen3ASRThinkerGraphNodes nodes and no gradients.
    const std::size_t tensors = kFixedTensors + kTensorsPerLayer * static_cast<std::size_t>(layers);
    const std::size_t needed = tensors * ggml_tensor_overhead() +
                               ggml_graph_overhead_custom(static_cast<std::size_t>(kQwen3ASRThinkerGraphNodes), false);
    // Only metadata is counted, because tensor data never lives in this context.
    if (arena_bytes < needed) {
        throw std::runtime_error("Qwen3 ASR thinker " + what + " graph arena is too small: the graph needs " +
                                 std::to_string(needed) + " bytes, the arena holds " + std::to_string(arena_bytes));
    }
    // no_alloc is true, so the context holds tensor and graph metadata only. Data goes into
    // buffers made later by the graph allocator or by the backend.
    ggml_init_params params{static_cast<std::size_t>(arena_bytes), nullptr, true};
    ggml_context* context = ggml_init(params);
    // ggml_init reports failure by returning null, which becomes an exception here.
    if (context == nullptr)
        throw std::runtime_error("failed to initialize Qwen3 ASR thinker " + what + " graph context");
    return context;
}

// Uses the same node capacity and no-gradient setting that create_graph_context reserved overhead
// for, so the graph always fits the arena check.
ggml_cgraph* new_thinker_graph(ggml_context* context) {
    return ggml_new_graph_custom(context, static_cast<std::size_t>(kQwen3ASRThinkerGraphNodes), false);
}

// Ids reach a row lookup, which cannot take one outside the table.
void require_vocabulary_id(std::int32_t id, std::int64_t vocab_size) {
    // Both bounds are checked. Example: with a vocabulary of 1000, ids 0 through 999 pass, while
    // -1 and 1000 throw.
    if (id < 0 || id >= vocab_size) {
        throw std::runtime_error("Qwen3 ASR thinker token id " + std::to_string(id) + " is outside the vocabulary of " +
                                 std::to_string(vocab_size) + " tokens");
    }
}

// Marks the tensor as a graph input, to be filled with ggml_backend_tensor_set before each
// compute.
ggml_tensor* new_input(ggml_context* context, ggml_type type, std::int64_t size, const char* name) {
    ggml_tensor* tensor = ggml_new_tensor_1d(context, type, size);
    ggml_set_name(tensor, name);
    ggml_set_input(tensor);
    return tensor;
}

// Pairs the context with a label and the runtime's backend kind, as every module build in this
// file expects.
nn::ModuleBuildContext build_context(ggml_context* context, const char* label, const ThinkerWeightsRuntime& runtime) {
    return nn::ModuleBuildContext{context, label, static_cast<std::int32_t>(runtime.backend_kind())};
}

}  // namespace

// ---- prompt graphs (prefill and classification) ----

ThinkerPromptGraph::ThinkerPromptGraph(std::shared_ptr<const ThinkerWeightsRuntime> runtime, std::int64_t prompt_steps,
                                       std::int64_t audio_tokens, std::uint64_t arena_bytes, const char* kind,
                                       const char* label)
    : runtime_(std::move(runtime)),
      prompt_steps_(prompt_steps),
      audio_tokens_(audio_tokens),
      kind_(kind),
      label_(label) {
    // The checks come before any context exists, so a rejected size throws with nothing to free.
    if (!runtime_) throw std::runtime_error(std::string("Qwen3 ASR thinker ") + kind_ + " graph requires a runtime");
    if (prompt_steps_ < 1) {
        throw std::runtime_error(std::string("Qwen3 ASR thinker ") + kind_ + " requires positive prompt length");
    }
    // Audio tokens may fill the whole prompt but never exceed it. Example: 10 steps with 10 audio
    // tokens passes, while 10 steps with 11 throws.
    if (audio_tokens_ < 0 || audio_tokens_ > prompt_steps_) {
        throw std::runtime_error(std::string("Qwen3 ASR thinker ") + kind_ + " audio token count is invalid");
    }
    // Created last. From here on, the derived constructors' try/catch calls release if a later
    // step fails.
    context_ = create_graph_context(arena_bytes, runtime_->text_config().num_hidden_layers, kind_);
}

ThinkerPromptGraph::~ThinkerPromptGraph() { release(); }

// Called both from a derived constructor's catch and from this destructor, which still runs after
// such a catch because the base was fully built. Nulling every pointer makes the second call
// harmless.
void ThinkerPromptGraph::release() noexcept {
    // Accelerator graph state is cleared while graph_ still points into the context, before the
    // context is freed.
    if (runtime_ && graph_ != nullptr) core::clear_cuda_graph(runtime_->backend(), graph_, true);
    if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
    allocator_ = nullptr;
    // Swapping with an empty vector frees the capacity, not just the contents.
    std::vector<std::int32_t>().swap(host_positions_);
    std::vector<std::int64_t>().swap(host_audio_positions_);
    if (context_ != nullptr) ggml_free(context_);
    context_ = nullptr;
    graph_ = nullptr;
    token_ids_ = audio_embeddings_ = audio_positions_ = positions_ = nullptr;
}

bool ThinkerPromptGraph::matches(const ThinkerWeightsRuntime* runtime, std::int64_t prompt_steps,
                                 std::int64_t audio_tokens) const {
    // The runtime is compared by address, so a different runtime with equal sizes does not match.
    return runtime == runtime_.get() && prompt_steps == prompt_steps_ && audio_tokens == audio_tokens_;
}

nn::LogicalTensor ThinkerPromptGraph::build_input_embeddings() {
    const Qwen3ASRTextConfig& text = runtime_->text_config();
    const nn::ModuleBuildContext ctx = build_context(context_, label_, *runtime_);
    const std::int64_t hidden = text.hidden_size;
    // At least one row, so the audio tensors are never zero-sized. When the prompt has no audio,
    // these tensors stay out of the graph and upload_inputs skips them.
    const std::int64_t audio_rows = std::max<std::int64_t>(1, audio_tokens_);
    token_ids_ = new_input(context_, GGML_TYPE_I32, prompt_steps_, "qwen3_asr.thinker.token_ids");
    audio_embeddings_ = ggml_new_tensor_2d(context_, GGML_TYPE_F32, hidden, audio_rows);
    ggml_set_name(audio_embeddings_, "qwen3_asr.thinker.audio_embeddings");
    ggml_set_input(audio_embeddings_);
    audio_positions_ = new_input(context_, GGML_TYPE_I64, audio_rows, "qwen3_asr.thinker.audio_positions");
    positions_ = new_input(context_, GGML_TYPE_I32, prompt_steps_, "qwen3_asr.thinker.positions");

    const nn::LogicalTensor ids = nn::wrap_ggml_tensor(token_ids_, nn::TensorShape{prompt_steps_}, GGML_TYPE_I32);
    nn::LogicalTensor embeddings = nn::EmbeddingModule::build(nn::EmbeddingConfig(text.vocab_size, hidden), ctx, ids,
                                                              runtime_->weights().embed_tokens);
    if (audio_tokens_ > 0) {
        // Row i of audio_embeddings_ replaces embedding row audio_positions_[i]. Example:
        // positions {3, 4} put audio rows 0 and 1 in place of prompt rows 3 and 4.
        ggml_tensor* spliced = ggml_set_rows(context_, embeddings.tensor, audio_embeddings_, audio_positions_);
        embeddings = nn::wrap_ggml_tensor(spliced, embeddings.shape, GGML_TYPE_F32);
    }
    // The positions start at 0 and are made once, because this graph's length never changes.
    host_positions_ = nn::qwen_position_ids(prompt_steps_, 0);
    // Sized here and filled on each run by upload_inputs, which widens the int32 positions to the
    // int64 that the row index tensor holds.
    host_audio_positions_.assign(static_cast<std::size_t>(audio_tokens_), 0);
    // Adds the batch dimension of 1 that the decoder input takes.
    return nn::reshape_tensor(ctx, embeddings, nn::TensorShape{1, prompt_steps_, hidden});
}

nn::LogicalTensor ThinkerPromptGraph::positions() const {
    return nn::wrap_ggml_tensor(positions_, nn::TensorShape{prompt_steps_}, GGML_TYPE_I32);
}

bool ThinkerPromptGraph::allocate() {
    ggml_backend_t backend = runtime_->backend();
    // There are at most two attempts; the second comes after trim_cuda_pools has returned pooled
    // accelerator memory.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) core::trim_cuda_pools(backend);
        allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        // Reserve sizes the buffers for graph_, then alloc places every tensor. Both must succeed.
        if (allocator_ != nullptr && ggml_gallocr_reserve(allocator_, graph_) &&
            ggml_gallocr_alloc_graph(allocator_, graph_)) {
            return true;
        }
        // A failed attempt frees its allocator, so neither a retry nor a false result leaves one
        // behind.
        if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
        allocator_ = nullptr;
    }
    return false;
}

void ThinkerPromptGraph::upload_inputs(const std::vector<std::int32_t>& token_ids,
                                       const std::vector<float>& embedding_values,
                                       const std::vector<std::int32_t>& audio_positions) {
    const std::string kind = std::string("Qwen3 ASR thinker ") + kind_;
    const Qwen3ASRTextConfig& text = runtime_->text_config();
    if (static_cast<std::int64_t>(token_ids.size()) != prompt_steps_) {
        throw std::runtime_error(kind + " token id count mismatch");
    }
    // Example: 2 audio tokens with a hidden size of 1024 need exactly 2048 floats.
    if (static_cast<std::int64_t>(embedding_values.size()) != audio_tokens_ * text.hidden_size) {
        throw std::runtime_error(kind + " audio embedding size mismatch");
    }
    if (static_cast<std::int64_t>(audio_positions.size()) != audio_tokens_) {
        throw std::runtime_error(kind + " audio position count mismatch");
    }
    // Every check runs before any upload, so a rejected call writes nothing to the device.
    for (std::int32_t id : token_ids) require_vocabulary_id(id, text.vocab_size);
    for (std::size_t i = 0; i < audio_positions.size(); ++i) {
        // Each position must be a row of this prompt, because it indexes the embedding rows in the
        // set-rows step.
        if (audio_positions[i] < 0 || audio_positions[i] >= prompt_steps_) {
            throw std::runtime_error("Qwen3 ASR audio placeholder position out of range");
        }
        host_audio_positions_[i] = audio_positions[i];
    }
    const auto started = Clock::now();
    ggml_backend_tensor_set(positions_, host_positions_.data(), 0, host_positions_.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(token_ids_, token_ids.data(), 0, token_ids.size() * sizeof(std::int32_t));
    // With no audio, the audio tensors are not part of the graph, so nothing is written to them.
    if (audio_tokens_ > 0) {
        ggml_backend_tensor_set(audio_embeddings_, embedding_values.data(), 0, embedding_values.size() * sizeof(float));
        ggml_backend_tensor_set(audio_positions_, host_audio_positions_.data(), 0,
                                host_audio_positions_.size() * sizeof(std::int64_t));
    }
    log_ms(std::string(label_) + "_input_upload_ms", started);
}

void ThinkerPromptGraph::compute(const char* timing_key, const char* failure) {
    ggml_backend_t backend = runtime_->backend();
    const auto started = Clock::now();
    // The thread count is applied before every compute rather than once at build.
    core::set_cpu_backend_threads(backend, runtime_->threads());
    const std::int32_t status = core::compute_backend_graph(backend, graph_, nullptr);
    // Synchronizing before the timing is logged makes the measured time include the device work.
    // The status is checked only after that.
    ggml_backend_synchronize(backend);
    log_ms(timing_key, started);
    if (status != GGML_STATUS_SUCCESS) throw std::runtime_error(failure);
}

// ---- prefill ----

ThinkerPrefillGraph::ThinkerPrefillGraph(std::shared_ptr<const ThinkerWeightsRuntime> runtime,
                                         std::int64_t prompt_steps, std::int64_t audio_tokens,
                                         std::uint64_t arena_bytes)
    : ThinkerPromptGraph(std::move(runtime), prompt_steps, audio_tokens, arena_bytes, "prefill",
                         "qwen3_asr.thinker.prefill") {
    const auto started = Clock::now();
    try {
        const Qwen3ASRTextConfig& text = runtime_->text_config();
        const nn::ModuleBuildContext ctx = build_context(context_, label_, *runtime_);
        const nn::LogicalTensor input = build_input_embeddings();
        // Builds the full decoder over the spliced prompt; its output holds the logits and each
        // layer's keys and values.
        const nn::QwenDecoderOutput out = nn::QwenCausalDecoderModule(thinker_decoder_config(text, false))
                                              .build(ctx, input, positions(), runtime_->decoder_weights());
        // Each layer must return both keys and values.
        for (const nn::QwenDecoderLayerKV& layer : out.layers) {
            if (!layer.key.has_value() || !layer.value.has_value() || layer.key->tensor == nullptr ||
                layer.value->tensor == nullptr) {
                throw std::runtime_error("Qwen3 ASR thinker prefill decoder did not return K/V state");
            }
            // ggml_cont gives contiguous copies that run can read back as flat floats. Marking
            // them as outputs keeps the allocator from reusing their memory.
            key_copies_.push_back(ggml_cont(context_, layer.key->tensor));
            value_copies_.push_back(ggml_cont(context_, layer.value->tensor));
            ggml_set_output(key_copies_.back());
            ggml_set_output(value_copies_.back());
        }
        // Checked after the loop, because an empty or short layer list would pass the loop
        // unnoticed.
        if (static_cast<std::int64_t>(out.layers.size()) != text.num_hidden_layers) {
            throw std::runtime_error("Qwen3 ASR thinker prefill decoder did not return K/V state");
        }
        logits_ = out.logits.tensor;
        ggml_set_output(logits_);
        graph_ = new_thinker_graph(context_);
        // The graph is expanded from the logits and then from every key and value copy, so the
        // copies are computed even though no later node reads them.
        ggml_build_forward_expand(graph_, logits_);
        for (ggml_tensor* key : key_copies_) ggml_build_forward_expand(graph_, key);
        for (ggml_tensor* value : value_copies_) ggml_build_forward_expand(graph_, value);
        if (!allocate()) {
            // A CapacityError, not a plain runtime_error, so callers can tell a too-large prompt
            // from other failures.
            throw runtime::CapacityError("Qwen3 ASR prefill graph does not fit in device memory at this size (" +
                                         std::to_string(prompt_steps_) + " prompt steps, of which " +
                                         std::to_string(audio_tokens_) +
                                         " are audio tokens); shorten the transcription prompt or the audio");
        }
    } catch (...) {
        release();
        throw;
    }
    log_ms("qwen3_asr.thinker.prefill.graph.build_ms", started);
    runtime::log_trace_i64("qwen3_asr.thinker.prefill_prompt_steps", prompt_steps_);
}

ThinkerPrefillGraph::~ThinkerPrefillGraph() = default;

ThinkerPrefillOutput ThinkerPrefillGraph::run(const std::vector<std::int32_t>& token_ids,
                                              const std::vector<float>& embedding_values,
                                              const std::vector<std::int32_t>& audio_positions) {
    upload_inputs(token_ids, embedding_values, audio_positions);
    compute("qwen3_asr.thinker.prefill.graph.compute_ms", "Qwen3 ASR thinker prefill graph compute failed");

    const auto started = Clock::now();
    const Qwen3ASRTextConfig& text = runtime_->text_config();
    const std::int64_t head_dim = thinker_head_dim(text);
    ThinkerPrefillOutput output;
    core::read_tensor_f32_into(logits_, output.logits);
    // current_end and each layer's valid_steps equal the prompt length, so a decode cache that
    // imports this state places the next token right after the prompt.
    output.state.current_end = prompt_steps_;
    output.state.layers.resize(key_copies_.size());
    // Example: 100 prompt steps, 8 key/value heads and a head dimension of 128 give 102400 floats
    // per layer for keys and the same for values.
    const auto expected = static_cast<std::size_t>(prompt_steps_ * text.num_key_value_heads * head_dim);
    for (std::size_t i = 0; i < key_copies_.size(); ++i) {
        nn::TransformerKVCacheLayerState& layer = output.state.layers[i];
        layer.valid_steps = prompt_steps_;
        core::read_tensor_f32_into(key_copies_[i], layer.keys);
        core::read_tensor_f32_into(value_copies_[i], layer.values);
        // A size other than expected means the read did not match the layout that the decode cache
        // will import.
        if (layer.keys.size() != expected || layer.values.size() != expected) {
            throw std::runtime_error("Qwen3 ASR thinker prefill decoder did not return K/V state");
        }
    }
    log_ms("qwen3_asr.thinker.prefill_output_read_ms", started);
    return output;
}

// ---- classification ----

ThinkerClassifyGraph::ThinkerClassifyGraph(std::shared_ptr<const ThinkerWeightsRuntime> runtime,
                                           std::int64_t prompt_steps, std::int64_t audio_tokens,
                                           std::uint64_t arena_bytes)
    : ThinkerPromptGraph(std::move(runtime), prompt_steps, audio_tokens, arena_bytes, "classification",
                         "qwen3_asr.thinker.classify") {
    const auto started = Clock::now();
    try {
        const nn::ModuleBuildContext ctx = build_context(context_, label_, *runtime_);
        const nn::LogicalTensor input = build_input_embeddings();
        const nn::QwenDecoderOutput out =
            nn::QwenCausalDecoderModule(thinker_decoder_config(runtime_->text_config(), true))
                .build(ctx, input, positions(), runtime_->decoder_weights());
        // Dense F32 rows, as the arg-max reads them; kept for the finiteness check.
        const nn::LogicalTensor logits =
            nn::materialize_tensor(ctx, nn::cast_to_f32(ctx, nn::materialize_tensor(ctx, out.logits)));
        logits_ = logits.tensor;
        ggml_set_output(logits_);
        // Takes the index of the largest logit in each row of the dense logits, giving one class
        // id per prompt position.
        class_ids_ = nn::GreedyDecodeModule::build(ctx, logits).tensor;
        ggml_set_output(class_ids_);
        graph_ = new_thinker_graph(context_);
        // Expanding from the class ids alone still computes logits_, since they are its input.
        // logits_ stays an output, so it remains readable afterwards.
        ggml_build_forward_expand(graph_, class_ids_);
        // Unlike prefill, a failed allocation here throws a plain runtime_error.
        if (!allocate()) throw std::runtime_error("failed to allocate Qwen3 ASR thinker classification graph");
    } catch (...) {
        release();
        throw;
    }
    log_ms("qwen3_asr.thinker.classify.graph.build_ms", started);
    runtime::log_trace_i64("qwen3_asr.thinker.classify_prompt_steps", prompt_steps_);
}

ThinkerClassifyGraph::~ThinkerClassifyGraph() = default;

std::vector<std::int32_t> ThinkerClassifyGraph::run(const std::vector<std::int32_t>& token_ids,
                                                    const std::vector<float>& embedding_values,
                                                    const std::vector<std::int32_t>& audio_positions) {
    upload_inputs(token_ids, embedding_values, audio_positions);
    compute("qwen3_asr.thinker.classify.graph.compute_ms", "Qwen3 ASR thinker classification graph compute failed");
    const auto started = Clock::now();
    std::vector<std::int32_t> ids;
    // Only the ids come back to the host. The logits stay on the device until logits_finite reads
    // them.
    core::read_tensor_i32_into(class_ids_, ids);
    log_ms("qwen3_asr.thinker.classify_output_read_ms", started);
    return ids;
}

bool ThinkerClassifyGraph::logits_finite() const {
    // A block of rows at a time, so that a long prompt's logits never need a
    // second full copy on the host.
    constexpr std::int64_t kBlockValues = std::int64_t{1} << 18;
    // The values per row come from ne[0], and the row count from ggml_nrows.
    const std::int64_t classes = logits_->ne[0];
    const std::int64_t rows = ggml_nrows(logits_);
    // Example: blocks of 262144 values with 5000 classes give 52 rows per block. With more classes
    // than that, each block is one row.
    const std::int64_t block_rows = std::max<std::int64_t>(1, kBlockValues / classes);
    std::vector<float> values;
    for (std::int64_t first = 0; first < rows; first += block_rows) {
        values.resize(static_cast<std::size_t>(std::min(block_rows, rows - first) * classes));
        ggml_backend_tensor_get(logits_, values.data(), static_cast<std::size_t>(first * classes) * sizeof(float),
                                values.size() * sizeof(float));
        // Stops at the first block holding a NaN or infinity, without reading the rest.
        if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) return false;
    }
    return true;
}

// ---- decode ----

ThinkerDecodeGraph::ThinkerDecodeGraph(std::shared_ptr<const ThinkerWeightsRuntime> runtime, std::int64_t cache_steps,
                                       std::uint64_t arena_bytes)
    : runtime_(std::move(runtime)), cache_steps_(cache_steps) {
    if (!runtime_) throw std::runtime_error("Qwen3 ASR thinker decode graph requires a runtime");
    if (cache_steps_ < 1) throw std::runtime_error("Qwen3 ASR thinker decode requires positive cache length");
    const auto started = Clock::now();
    const Qwen3ASRTextConfig& text = runtime_->text_config();
    // Created before the try, so a failure here leaves nothing that release would need to free.
    context_ = create_graph_context(arena_bytes, text.num_hidden_layers, "decode");
    try {
        const nn::ModuleBuildContext ctx = build_context(context_, "qwen3_asr.thinker.decode", *runtime_);
        token_id_ = new_input(context_, GGML_TYPE_I32, 1, "qwen3_asr.thinker.token_id");
        position_ = new_input(context_, GGML_TYPE_I32, 1, "qwen3_asr.thinker.position");
        slot_ = new_input(context_, GGML_TYPE_I32, 1, "qwen3_asr.thinker.slot");
        // One F16 mask value per cache slot for the single query row. Masked slots hold -infinity.
        mask_ = ggml_new_tensor_4d(context_, GGML_TYPE_F16, cache_steps_, 1, 1, 1);
        ggml_set_name(mask_, "qwen3_asr.thinker.mask");
        ggml_set_input(mask_);

        const nn::LogicalTensor id = nn::wrap_ggml_tensor(token_id_, nn::TensorShape{1}, GGML_TYPE_I32);
        const nn::LogicalTensor embedded = nn::EmbeddingModule::build(
            nn::EmbeddingConfig(text.vocab_size, text.hidden_size), ctx, id, runtime_->weights().embed_tokens);
        const nn::LogicalTensor input = nn::reshape_tensor(ctx, embedded, nn::TensorShape{1, 1, text.hidden_size});
        const nn::LogicalTensor position = nn::wrap_ggml_tensor(position_, nn::TensorShape{1}, GGML_TYPE_I32);
        const nn::LogicalTensor slot = nn::wrap_ggml_tensor(slot_, nn::TensorShape{1}, GGML_TYPE_I32);
        const nn::LogicalTensor mask =
            nn::wrap_ggml_tensor(mask_, nn::TensorShape{1, 1, 1, cache_steps_}, GGML_TYPE_F16);

        // The graph exists before the decoder build, which receives it together with the slot and
        // the mask.
        graph_ = new_thinker_graph(context_);
        nn::QwenDecoderStaticOutput out =
            nn::QwenCausalDecoderModule(thinker_decoder_config(text, false))
                .build_static_cache(ctx, graph_, input, position, runtime_->decoder_weights(), cache_steps_, mask,
                                    slot);
        logits_ = out.logits.tensor;
        ggml_set_output(logits_);
        ggml_build_forward_expand(graph_, logits_);
        // The cache's tensors belong to this context, so the cache must be reset in release before
        // the context is freed.
        cache_.emplace(std::move(out.cache));

        ggml_backend_t backend = runtime_->backend();
        // Every tensor of the context gets its own place in one backend buffer, so the cache rows
        // persist from step to step.
        buffer_ = ggml_backend_alloc_ctx_tensors(context_, backend);
        if (buffer_ == nullptr) {
            core::trim_cuda_pools(backend);
            buffer_ = ggml_backend_alloc_ctx_tensors(context_, backend);
        }
        if (buffer_ == nullptr) throw std::runtime_error("failed to allocate Qwen3 ASR thinker decode graph");
        // Slots past the valid rows are masked, but start them at zero so
        // nothing left in the memory can reach attention.
        ggml_backend_buffer_clear(buffer_, 0);
        // Every slot starts masked; each step's mask write opens the valid slots.
        host_mask_.assign(static_cast<std::size_t>(cache_steps_), ggml_fp32_to_fp16(-INFINITY));
    } catch (...) {
        release();
        throw;
    }
    log_ms("qwen3_asr.thinker.decode.graph.build_ms", started);
    runtime::log_trace_i64("qwen3_asr.thinker.decode_cache_steps", cache_steps_);
}

ThinkerDecodeGraph::~ThinkerDecodeGraph() { release(); }

void ThinkerDecodeGraph::release() noexcept {
    // Follows the same order and nulling as the prompt graphs' release, so this too can run after
    // a failed build and again in the destructor.
    if (runtime_ && graph_ != nullptr) core::clear_cuda_graph(runtime_->backend(), graph_, true);
    if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
    buffer_ = nullptr;
    std::vector<ggml_fp16_t>().swap(host_mask_);
    std::vector<float>().swap(host_logits_);
    cache_.reset();
    if (context_ != nullptr) ggml_free(context_);
    context_ = nullptr;
    graph_ = nullptr;
    token_id_ = position_ = slot_ = mask_ = logits_ = nullptr;
}

// Relies on cache_, which is set once the constructor succeeds.
void ThinkerDecodeGraph::import_state(const nn::TransformerKVCacheState& state) { cache_->import_state(state); }

const std::vector<float>& ThinkerDecodeGraph::step(std::int32_t token_id) {
    const std::int64_t valid = cache_->valid_steps();
    // Example: with 512 cache steps and 512 valid, this throws before any input is written.
    if (valid >= cache_steps_) throw std::runtime_error("Qwen3 ASR thinker decode cache exhausted");
    require_vocabulary_id(token_id, runtime_->text_config().vocab_size);
    // The RoPE position comes from the cache's end, and the write slot comes from its valid count.
    // After a prefill import, both equal the prompt length.
    const auto position = static_cast<std::int32_t>(cache_->current_end());
    const auto slot = static_cast<std::int32_t>(valid);
    ggml_backend_tensor_set(token_id_, &token_id, 0, sizeof(token_id));
    ggml_backend_tensor_set(position_, &position, 0, sizeof(position));
    ggml_backend_tensor_set(slot_, &slot, 0, sizeof(slot));
    // Rewrites the host mask from the valid count and uploads it, so attention covers the filled
    // slots and the one written in this step.
    nn::write_qwen_cached_step_mask(mask_, host_mask_, cache_steps_, valid, valid);

    ggml_backend_t backend = runtime_->backend();
    core::set_cpu_backend_threads(backend, runtime_->threads());
    const std::int32_t status = core::compute_backend_graph(backend, graph_, nullptr);
    ggml_backend_synchronize(backend);
    if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("Qwen3 ASR thinker decode graph compute failed");
    // Read into a member buffer that is reused, so the returned reference is overwritten by the
    // next step.
    core::read_tensor_f32_into(logits_, host_logits_);
    // The cache grows by one row only after a successful compute, so a failed step leaves its
    // count unchanged.
    cache_->direct_append(1);
    return host_logits_;
}

// ---- factories ----

std::unique_ptr<ThinkerPrefillGraph> make_thinker_prefill_graph(std::shared_ptr<const ThinkerWeightsRuntime> runtime,
                                                                std::int64_t prompt_steps, std::int64_t audio_tokens,
                                                                std::uint64_t arena_bytes) {
    // Each factory only forwards to its constructor, whose exceptions propagate and whose failed
    // builds have already released their context.
    return std::make_unique<ThinkerPrefillGraph>(std::move(runtime), prompt_steps, audio_tokens, arena_bytes);
}

std::unique_ptr<ThinkerDecodeGraph> make_thinker_decode_graph(std::shared_ptr<const ThinkerWeightsRuntime> runtime,
                                                              std::int64_t cache_steps, std::uint64_t arena_bytes) {
    return std::make_unique<ThinkerDecodeGraph>(std::move(runtime), cache_steps, arena_bytes);
}

std::unique_ptr<ThinkerClassifyGraph> make_thinker_classify_graph(std::shared_ptr<const ThinkerWeightsRuntime> runtime,
                                                                  std::int64_t prompt_steps, std::int64_t audio_tokens,
                                                                  std::uint64_t arena_bytes) {
    return std::make_unique<ThinkerClassifyGraph>(std::move(runtime), prompt_steps, audio_tokens, arena_bytes);
}

}  // namespace engine::models::qwen3_asr
