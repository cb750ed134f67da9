/*
 * Tests the Qwen causal decoder graph against a plain-loop reference decoder, using a tiny
 * two-layer model whose weights come from fixed seeds. make_tiny holds the weights on the host,
 * and upload turns them into graph inputs in both the separate and the packed QKV and gate-up
 * layouts. tiny_config gives matching sizes, so each test can build the same model in a fresh
 * harness. Cases cover full prefill in each attention lowering, continuing from a prefix state,
 * and single-token and batched decode on a static cache. They also cover per-layer cache writes,
 * the host-side mask and position tables, and the messages for refused configurations and inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/backend_tensor_io.h"
#include "nn/qwen_decoder.h"
#include "nn/qwen_masks.h"
#include "support/nn_graph_harness.h"
#include "support/nn_test_util.h"
#include "support/qwen_decoder_reference.h"

namespace {

using namespace engine::nn;
using engine::core::write_tensor_f32_vector;
using engine::core::write_tensor_i32_vector;
using korvel_test::error_of;
using korvel_test::expect_errors;
using korvel_test::expect_near_all;
using korvel_test::NnGraphHarness;
using korvel_test::random_values;

// Four query heads share 2 KV heads, so each KV head serves 2 query heads. The query width is 4 ×
// 8 = 32 and the KV width is 2 × 8 = 16, which happens to equal kHidden.
constexpr int64_t kHidden = 16, kHeads = 4, kKvHeads = 2, kHeadDim = 8, kInter = 24, kLayers = 2, kVocab = 20;
constexpr float kEps = 1e-6f, kTheta = 10000.0f;

// Host copies of one layer's weights. make_tiny and reference_logits fill this struct by aggregate
// initialisation, so both depend on this field order.
struct HostLayer {
    std::vector<float> in_norm, q, k, v, o, q_norm, k_norm, post_norm, gate, up, down;
};

// The whole tiny model: per-layer weights, the final norm gain, and a [kVocab, kHidden] output
// projection.
struct TinyQwen {
    std::vector<HostLayer> layers;
    std::vector<float> norm, lm_head;
};

// Seeds start at 100 and rise by one per tensor, so every tensor differs, yet each call rebuilds
// the same model. Norm gains are drawn from [0.8, 1.2] and projection weights from [-0.3, 0.3].
TinyQwen make_tiny() {
    uint32_t seed = 100;
    const auto w = [&](int64_t n) { return random_values(n, seed++, -0.3f, 0.3f); };
    const auto g = [&](int64_t n) { return random_values(n, seed++, 0.8f, 1.2f); };
    TinyQwen m;
    for (int l = 0; l < kLayers; ++l) {
        // The arguments follow HostLayer's field order: input norm, q, k, v and o projections, q
        // and k head norms, post norm, then gate, up and down.
        m.layers.push_back({g(kHidden), w(kHeads * kHeadDim * kHidden), w(kKvHeads * kHeadDim * kHidden),
                            w(kKvHeads * kHeadDim * kHidden), w(kHidden * kHeads * kHeadDim), g(kHeadDim), g(kHeadDim),
                            g(kHidden), w(kInter * kHidden), w(kInter * kHidden), w(kHidden * kInter)});
    }
    m.norm = g(kHidden);
    m.lm_head = w(kVocab * kHidden);
    return m;
}

// ---- plain-loop reference of the whole decoder (one sequence) ----

// x [T, hidden] with positions -> logits [T, vocab].
std::vector<float> reference_logits(const TinyQwen& m, const std::vector<float>& x, const std::vector<int32_t>& pos) {
    // Copies the tiny sizes and weights into the reference decoder. The reference then computes
    // logits for one sequence at the given positions.
    engine::test::QwenReferenceDecoder d;
    d.hidden = kHidden;
    d.heads = kHeads;
    d.kv_heads = kKvHeads;
    d.head_dim = kHeadDim;
    d.intermediate = kInter;
    d.outputs = kVocab;
    d.eps = kEps;
    d.theta = kTheta;
    for (const HostLayer& L : m.layers) {
        d.layers.push_back({L.in_norm, L.q, L.k, L.v, L.o, L.q_norm, L.k_norm, L.post_norm, L.gate, L.up, L.down});
    }
    d.norm = m.norm;
    d.output = m.lm_head;
    return engine::test::qwen_reference_logits(d, x, pos);
}

// ---- graph side ----

std::vector<float> join(const std::vector<float>& a, const std::vector<float>& b) {
    // Concatenates two flat buffers. On row-major weights with equal widths, this stacks b's rows
    // under a's.
    std::vector<float> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Each layer is uploaded in two forms: separate q, k and v and gate and up tensors, and also
// packed qkv_weight and gate_up_proj built by row concatenation. That lets the same weights serve
// whichever layout a case selects.
QwenCausalDecoderWeights upload(NnGraphHarness& h, const TinyQwen& m) {
    QwenCausalDecoderWeights w;
    const int64_t qd = kHeads * kHeadDim, kvd = kKvHeads * kHeadDim;
    for (const HostLayer& L : m.layers) {
        QwenDecoderLayerWeights lw;
        lw.input_layernorm.weight = h.input({kHidden}, L.in_norm);
        lw.self_attention.q_proj.weight = h.input({qd, kHidden}, L.q);
        lw.self_attention.k_proj.weight = h.input({kvd, kHidden}, L.k);
        lw.self_attention.v_proj.weight = h.input({kvd, kHidden}, L.v);
        // Stacking q, k and v rows gives a [32 + 2 × 16, 16] = [64, 16] packed matrix. The row
        // order q, then k, then v is part of that layout.
        lw.self_attention.qkv_weight = h.input({qd + 2 * kvd, kHidden}, join(join(L.q, L.k), L.v));
        lw.self_attention.o_proj.weight = h.input({kHidden, qd}, L.o);
        lw.self_attention.q_norm.weight = h.input({kHeadDim}, L.q_norm);
        lw.self_attention.k_norm.weight = h.input({kHeadDim}, L.k_norm);
        lw.post_attention_layernorm.weight = h.input({kHidden}, L.post_norm);
        lw.mlp.gate_proj.weight = h.input({kInter, kHidden}, L.gate);
        lw.mlp.up_proj.weight = h.input({kInter, kHidden}, L.up);
        // Gate rows come before up rows in the 2 × 24 = 48-row packed matrix, and the packed
        // projection carries no bias.
        lw.mlp.gate_up_proj = WeightAndBias{h.input({2 * kInter, kHidden}, join(L.gate, L.up)), std::nullopt};
        lw.mlp.down_proj.weight = h.input({kHidden, kInter}, L.down);
        w.layers.push_back(lw);
    }
    w.norm.weight = h.input({kHidden}, m.norm);
    w.lm_head.weight = h.input({kVocab, kHidden}, m.lm_head);
    return w;
}

// The graph config with the same sizes, epsilon and rope theta as the reference, so the two
// compute the same model.
QwenCausalDecoderConfig tiny_config() {
    QwenCausalDecoderConfig c;
    c.hidden_size = kHidden;
    c.num_attention_heads = kHeads;
    c.num_key_value_heads = kKvHeads;
    c.head_dim = kHeadDim;
    c.intermediate_size = kInter;
    c.layers = kLayers;
    c.rms_norm_eps = kEps;
    c.rope_theta = kTheta;
    c.logits_size = kVocab;
    return c;
}

// Converts fp16 mask bits to floats, because h.input takes floats and stores them with the
// requested F16 type.
std::vector<float> mask_floats(const std::vector<ggml_fp16_t>& bits) {
    std::vector<float> out;
    for (auto b : bits) out.push_back(ggml_fp16_to_fp32(b));
    return out;
}

// Takes count rows of the given width starting at row from. For example, rows(x, 4, 1, 16) is
// elements 64 to 79.
std::vector<float> rows(const std::vector<float>& x, int64_t from, int64_t count, int64_t width) {
    return {x.begin() + from * width, x.begin() + (from + count) * width};
}

TEST(QwenDecoder, FullBuildMatchesReferenceInEveryLowering) {
    const TinyQwen m = make_tiny();
    const int64_t T = 5;
    const auto x = random_values(T * kHidden, 7);
    // Positions start at 3 instead of 0, so RoPE is exercised at an offset. The reference gets the
    // same ids.
    const auto pos = qwen_position_ids(T, 3);
    const auto expected = reference_logits(m, x, pos);
    struct Case {
        const char* label;
        int32_t lowering;
        bool mask;
        int32_t mlp_mode;
        int32_t qkv_layout;
    };
    // lowering 0 is matmul attention, and 1 and 2 are the flash forms. The last case asks for
    // flash without a mask, and the flash check below expects no flash op in that case.
    for (const Case& c :
         {Case{"matmul causal", 0, false, 0, 0}, Case{"matmul mask", 0, true, 1, 1}, Case{"flash", 1, true, 2, 0},
          Case{"flash views", 2, true, 1, 1}, Case{"flash without mask falls back", 1, false, 2, 1}}) {
        NnGraphHarness h;
        const auto w = upload(h, m);
        QwenCausalDecoderConfig cfg = tiny_config();
        cfg.attention_lowering = c.lowering;
        cfg.mlp_mode = c.mlp_mode;
        cfg.qkv_layout = c.qkv_layout;
        // all_steps = 1 yields logits for every step, and all_steps = 0 yields only the last step,
        // as the shapes checked below show.
        cfg.all_steps = 1;
        std::optional<LogicalTensor> mask;
        // A single-batch [T, T] causal mask in F16, supplied only for cases that ask for one.
        if (c.mask) mask = h.input({T, T}, mask_floats(qwen_causal_prefill_mask_values(1, T)), GGML_TYPE_F16);
        const auto input = h.input({1, T, kHidden}, x);
        const auto positions = h.input_i32({T}, pos);
        const auto out = QwenCausalDecoderModule(cfg).build(h.ctx(), input, positions, w, std::nullopt, mask);
        cfg.all_steps = 0;
        // The second build shares the same input, positions and weights inside the same graph, so
        // one run produces both outputs.
        const auto last = QwenCausalDecoderModule(cfg).build(h.ctx(), input, positions, w, std::nullopt, mask);
        EXPECT_EQ(out.logits.shape, (TensorShape{1, T, kVocab})) << c.label;
        EXPECT_EQ(last.logits.shape, (TensorShape{1, 1, kVocab})) << c.label;
        ASSERT_EQ(out.layers.size(), 2u);
        // Each layer returns its key rows for the T new steps, shaped [1, T, 2 KV heads, 8].
        EXPECT_EQ(out.layers[1].key->shape, (TensorShape{1, T, kKvHeads, kHeadDim})) << c.label;
        const auto got = h.run({out.logits, last.logits});
        expect_near_all(got[0], expected, 2e-3f, c.label);
        // The last-step build must equal the final row of the full-step reference.
        expect_near_all(got[1], rows(expected, T - 1, 1, kVocab), 2e-3f, c.label);
        bool flash = false;
        // last_ops lists the ops of the graph just run. Flash attention must appear exactly when a
        // mask is given and the lowering is not matmul.
        for (ggml_op op : h.last_ops()) flash = flash || op == GGML_OP_FLASH_ATTN_EXT;
        EXPECT_EQ(flash, c.mask && c.lowering != 0) << c.label;
    }
}

// Prefills P = 4 steps, then runs the next T = 3 steps with the prefix keys and values as state.
// The suffix logits must equal rows 4 to 6 of a 7-step reference.
TEST(QwenDecoder, PrefixBuildContinuesAPrefill) {
    const TinyQwen m = make_tiny();
    const int64_t P = 4, T = 3;
    const auto x = random_values((P + T) * kHidden, 8);
    const auto expected = reference_logits(m, x, qwen_position_ids(P + T, 0));
    for (const int32_t flash_views : {0, 1}) {
        NnGraphHarness h;
        const auto w = upload(h, m);
        QwenCausalDecoderConfig cfg = tiny_config();
        cfg.all_steps = 1;
        const auto prefix = QwenCausalDecoderModule(cfg).build(
            h.ctx(), h.input({1, P, kHidden}, rows(x, 0, P, kHidden)), h.input_i32({P}, qwen_position_ids(P, 0)), w);
        QwenDecoderStackState state;
        // The state holds the prefix build's key and value tensors directly, without running the
        // graph, so both builds sit in one graph.
        for (const auto& kv : prefix.layers) state.layers.push_back(kv);
        cfg.attention_lowering = flash_views ? kAttentionFlashViewPreserving : kAttentionMatmul;
        cfg.prefix_flash_mode = flash_views;
        // The suffix mask is [T, P + T]: each new step sees all 4 prefix steps plus the new steps
        // up to itself.
        const auto mask = h.input({T, P + T}, mask_floats(qwen_causal_suffix_mask_values(1, T, P)), GGML_TYPE_F16);
        const auto out = QwenCausalDecoderModule(cfg).build(h.ctx(), h.input({1, T, kHidden}, rows(x, P, T, kHidden)),
                                                            h.input_i32({T}, qwen_position_ids(T, P)), w, state, mask);
        // Returned keys cover only the T new steps, not the prefix.
        EXPECT_EQ(out.layers[0].key->shape, (TensorShape{1, T, kKvHeads, kHeadDim}));
        expect_near_all(h.run(out.logits), rows(expected, P, T, kVocab), 2e-3f);
    }
}

// Prefill of the first `prompt` rows, its key/value rows as a cache state.
TransformerKVCacheState prefill_state(const TinyQwen& m, const std::vector<float>& x, int64_t prompt) {
    // Uses its own harness and runs it, so the state holds host floats that stay valid after that
    // harness is gone.
    NnGraphHarness h;
    const auto w = upload(h, m);
    const auto out = QwenCausalDecoderModule(tiny_config())
                         .build(h.ctx(), h.input({1, prompt, kHidden}, rows(x, 0, prompt, kHidden)),
                                h.input_i32({prompt}, qwen_position_ids(prompt, 0)), w);
    std::vector<LogicalTensor> outputs;
    for (const auto& kv : out.layers) {
        outputs.push_back(*kv.key);
        outputs.push_back(*kv.value);
    }
    // Keys and values alternate in outputs, so layer l reads got[2l] and got[2l + 1].
    const auto got = h.run(outputs);
    TransformerKVCacheState state{prompt, {}};
    for (size_t l = 0; l < out.layers.size(); ++l) state.layers.push_back({prompt, got[2 * l], got[2 * l + 1]});
    return state;
}

TEST(QwenDecoder, StaticCacheDecodeEqualsPrefill) {
    const TinyQwen m = make_tiny();
    // The cache has S = 8 slots: 4 prompt steps plus 3 decoded steps, with one slot left over.
    const int64_t prompt = 4, steps = 3, S = 8;
    const auto x = random_values((prompt + steps) * kHidden, 9);
    const auto expected = reference_logits(m, x, qwen_position_ids(prompt + steps, 0));
    const TransformerKVCacheState state = prefill_state(m, x, prompt);
    struct Case {
        const char* label;
        int32_t cache_type;
        int32_t lowering;
        bool flash;
        float tolerance;
    };
    for (const Case& c :
         {Case{"f32 flash", GGML_TYPE_F32, 1, true, 2e-3f}, Case{"f16 flash views", GGML_TYPE_F16, 2, true, 2e-2f},
          Case{"f32 matmul", GGML_TYPE_F32, 0, false, 2e-3f},
          Case{"f32 per-head grouped", GGML_TYPE_F32, 3, true, 2e-3f}}) {
        NnGraphHarness h;
        auto& ctx = h.ctx();
        const auto w = upload(h, m);
        QwenCausalDecoderConfig cfg = tiny_config();
        cfg.cache_update = kQwenDirectSetRows;
        cfg.static_cache_type = c.cache_type;
        // F32 caches use set_rows_mode 0, and the F16 case uses mode 1.
        cfg.set_rows_mode = c.cache_type == GGML_TYPE_F32 ? 0 : 1;
        cfg.static_attention_lowering = c.lowering;
        cfg.flash_attention = c.flash;
        cfg.grouped_attention_min_cache_steps = 4;
        // These graph tensors are created once and rewritten before each run, so one built graph
        // serves every decode step.
        const auto token = new_graph_tensor(ctx, GGML_TYPE_F32, {1, 1, kHidden});
        const auto position = new_graph_tensor(ctx, GGML_TYPE_I32, {1});
        const auto slot = new_graph_tensor(ctx, GGML_TYPE_I32, {1});
        const auto mask = new_graph_tensor(ctx, GGML_TYPE_F16, {1, S});
        auto out = QwenCausalDecoderModule(cfg).build_static_cache(ctx, h.graph(), token, position, w, S, mask, slot);
        EXPECT_EQ(out.cache.layer_key(1).tensor->type, c.cache_type) << c.label;
        // Allocation must come before import_state, since importing writes into the cache tensors'
        // storage.
        h.allocate();
        out.cache.import_state(state);
        std::vector<ggml_fp16_t> scratch;
        int nodes = 0;
        for (int64_t j = 0; j < steps; ++j) {
            // valid is the number of filled slots. It is both the slot this step writes and the
            // visible prefix for the mask, so slots 0 to valid are open.
            const int64_t valid = out.cache.valid_steps();
            write_tensor_f32_vector(token, rows(x, prompt + j, 1, kHidden));
            // The RoPE position comes from the cache's current end: 4, 5 and 6 for the three steps
            // after a 4-step prompt.
            write_tensor_i32_vector(position, {static_cast<int32_t>(out.cache.current_end())});
            write_tensor_i32_vector(slot, {static_cast<int32_t>(valid)});
            write_qwen_cached_step_mask(mask.tensor, scratch, S, valid, valid);
            expect_near_all(h.run(out.logits), rows(expected, prompt + j, 1, kVocab), c.tolerance,
                            std::string(c.label) + " step " + std::to_string(j));
            // After each run, direct_append(1) advances the host-side step counters, so the next
            // step writes the following slot.
            out.cache.direct_append(1);
            // The node count is taken after the first run, so any growth in later runs would show
            // in the check below.
            if (j == 0) nodes = ggml_graph_n_nodes(h.graph());
        }
        // The graph was built once: later runs add no nodes.
        EXPECT_EQ(ggml_graph_n_nodes(h.graph()), nodes) << c.label;
        // 4 prompt steps plus 3 decoded steps gives 7 valid steps.
        EXPECT_EQ(out.cache.valid_steps(), prompt + steps);
    }
}

TEST(QwenDecoder, BatchedDecodeEqualsPerSequenceDecode) {
    const TinyQwen m = make_tiny();
    const int64_t S = 6;
    // Each input has one more row than its prompt length, and that extra row is the token decoded
    // here.
    const std::vector<int64_t> lengths = {4, 2};  // unequal prompts
    std::vector<std::vector<float>> xs = {random_values(5 * kHidden, 11), random_values(3 * kHidden, 12)};
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const auto w = upload(h, m);
    QwenCausalDecoderConfig cfg = tiny_config();
    cfg.cache_update = kQwenDirectSetRows;
    const int64_t B = 2;
    const auto tokens = new_graph_tensor(ctx, GGML_TYPE_F32, {B, 1, kHidden});
    const auto positions = new_graph_tensor(ctx, GGML_TYPE_I32, {B});
    const auto slots = new_graph_tensor(ctx, GGML_TYPE_I32, {B});
    const auto mask = new_graph_tensor(ctx, GGML_TYPE_F16, {B, 1, 1, S});
    auto out =
        QwenCausalDecoderModule(cfg).build_batched_static_cache(ctx, h.graph(), tokens, positions, w, S, mask, slots);
    EXPECT_EQ(out.logits.shape, (TensorShape{B, 1, kVocab}));
    h.allocate();
    // The per-sequence prefill states in the padded batched layout.
    TransformerBatchedKVCacheState state;
    state.batch_size = B;
    state.valid_steps_by_batch = lengths;
    state.current_end_by_batch = lengths;
    // pad = 4, the longest prompt. Each sequence's prefix starts at offset b × pad × row, so
    // sequence 1's two rows are followed by two zero rows.
    const int64_t pad = 4, row = kKvHeads * kHeadDim;
    state.layers.assign(kLayers,
                        {pad, std::vector<float>(B * pad * row, 0.0f), std::vector<float>(B * pad * row, 0.0f)});
    for (int64_t b = 0; b < B; ++b) {
        const auto single = prefill_state(m, xs[b], lengths[b]);
        for (int64_t l = 0; l < kLayers; ++l) {
            std::copy(single.layers[l].keys.begin(), single.layers[l].keys.end(),
                      state.layers[l].keys.begin() + b * pad * row);
            std::copy(single.layers[l].values.begin(), single.layers[l].values.end(),
                      state.layers[l].values.begin() + b * pad * row);
        }
    }
    out.cache.import_state(state);
    write_tensor_f32_vector(tokens, join(rows(xs[0], 4, 1, kHidden), rows(xs[1], 2, 1, kHidden)));
    write_tensor_i32_vector(positions, {4, 2});
    // Slots count across the whole batch: with S = 6 rows per sequence, sequence 1's slot 2
    // becomes 6 + 2 = 8, while sequence 0 writes slot 4.
    write_tensor_i32_vector(slots, {4, static_cast<int32_t>(S + 2)});
    // Each mask row opens slots 0 through its prompt length, including the slot being written, and
    // leaves the rest at negative infinity.
    std::vector<float> m_rows(B * S, -std::numeric_limits<float>::infinity());
    for (int64_t b = 0; b < B; ++b)
        for (int64_t s = 0; s <= lengths[b]; ++s) m_rows[b * S + s] = 0.0f;
    std::vector<ggml_fp16_t> bits(m_rows.size());
    // The mask is converted to fp16 on the host and copied raw into the F16 tensor.
    ggml_fp32_to_fp16_row(m_rows.data(), bits.data(), static_cast<int64_t>(bits.size()));
    ggml_backend_tensor_set(mask.tensor, bits.data(), 0, bits.size() * sizeof(ggml_fp16_t));
    const auto got = h.run(out.logits);
    for (int64_t b = 0; b < B; ++b) {
        // The reference runs length + 1 rows for each sequence, and only its last row is compared
        // with that sequence's decoded output.
        const auto expected = reference_logits(m, xs[b], qwen_position_ids(lengths[b] + 1, 0));
        expect_near_all(rows(got, b, 1, kVocab), rows(expected, lengths[b], 1, kVocab), 2e-3f,
                        "sequence " + std::to_string(b));
    }
    out.cache.direct_append(1);
    // Each sequence's end advances by one on its own: from 4 and 2 to 5 and 3.
    EXPECT_EQ(out.cache.current_end_by_batch(), (std::vector<int64_t>{5, 3}));
}

// With the default cache update and position 9, the new key row must land in the last of 10 slots,
// and every earlier slot must stay exactly zero.
TEST(QwenDecoder, CopyToViewWritesTheLastCacheStep) {
    const TinyQwen m = make_tiny();
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const auto w = upload(h, m);
    QwenCausalDecoderConfig cfg = tiny_config();
    const QwenDecoderLayerModule layer(cfg.layer_config());
    const int64_t S = 10;
    const auto xv = random_values(kHidden, 13);
    const auto key_cache = h.input({1, S, kKvHeads, kHeadDim}, std::vector<float>(S * kKvHeads * kHeadDim, 0.0f));
    const auto value_cache = h.input({1, S, kKvHeads, kHeadDim}, std::vector<float>(S * kKvHeads * kHeadDim, 0.0f));
    const auto x = h.input({1, 1, kHidden}, xv);
    const auto pos = h.input_i32({1}, {9});
    const auto out = layer.build_static_cache_update(ctx, h.graph(), x, pos, w.layers[0], key_cache, value_cache,
                                                     std::nullopt, std::nullopt);
    // A plain build of the same token supplies the key that the cache row is compared against.
    const auto full = layer.build(ctx, x, pos, w.layers[0]);
    const auto got = h.run({out.hidden, full.key, key_cache});
    EXPECT_EQ(out.key.shape, (TensorShape{1, 1, kKvHeads, kHeadDim}));
    const int64_t row = kKvHeads * kHeadDim;
    expect_near_all(rows(got[2], S - 1, 1, row), got[1], 1e-6f);
    // Zero tolerance: the update must not touch slots 0 to 8 at all.
    expect_near_all(rows(got[2], 0, S - 1, row), std::vector<float>((S - 1) * row, 0.0f), 0.0f);
}

// Writes T = 3 rows into slots 0, 1 and 2 of an empty 6-slot cache under a causal mask. The hidden
// output must match a plain build of the same steps, and the first three cache rows must equal its
// keys.
TEST(QwenDecoder, BlockUpdateEqualsFullBuild) {
    const TinyQwen m = make_tiny();
    NnGraphHarness h;
    const auto w = upload(h, m);
    QwenCausalDecoderConfig cfg = tiny_config();
    cfg.cache_update = kQwenDirectSetRows;
    const QwenDecoderLayerModule layer(cfg.layer_config());
    const int64_t T = 3, S = 6, row = kKvHeads * kHeadDim;
    const auto x = h.input({1, T, kHidden}, random_values(T * kHidden, 14));
    const auto pos = h.input_i32({T}, qwen_position_ids(T, 0));
    const auto slots = h.input_i32({T}, {0, 1, 2});
    const auto key_cache = h.input({1, S, kKvHeads, kHeadDim}, std::vector<float>(S * row, 0.0f));
    const auto value_cache = h.input({1, S, kKvHeads, kHeadDim}, std::vector<float>(S * row, 0.0f));
    // Row i sees slots 0 .. i of the cache.
    std::vector<float> mask(T * S, -std::numeric_limits<float>::infinity());
    for (int64_t i = 0; i < T; ++i)
        for (int64_t s = 0; s <= i; ++s) mask[i * S + s] = 0.0f;
    const auto block = layer.build_static_cache_block_update(h.ctx(), h.graph(), x, pos, w.layers[0], key_cache,
                                                             value_cache, slots, h.input({T, S}, mask, GGML_TYPE_F16));
    const auto full = layer.build(h.ctx(), x, pos, w.layers[0]);
    const auto got = h.run({block.hidden, full.hidden, key_cache, full.key});
    expect_near_all(got[0], got[1], 2e-3f, "hidden");
    expect_near_all(rows(got[2], 0, T, row), got[3], 1e-6f, "cache rows");
}

TEST(QwenDecoder, HostTablesFollowTheirLayouts) {
    EXPECT_EQ(qwen_position_ids(4, 10), (std::vector<int32_t>{10, 11, 12, 13}));
    // o marks an open mask entry and X a blocked one, as the causal patterns below show.
    const ggml_fp16_t o = 0x0000, X = 0xFC00;
    // The prefill mask for 3 steps is lower-triangular: row i opens columns 0 to i.
    EXPECT_EQ(qwen_causal_prefill_mask_values(1, 3), (std::vector<ggml_fp16_t>{o, X, X, o, o, X, o, o, o}));
    // 2 batches × 3 × 3 gives 18 entries.
    EXPECT_EQ(qwen_causal_prefill_mask_values(2, 3).size(), 18u);
    // The suffix mask has 2 steps after 3 prefix steps. Rows are 5 wide, and row i opens the
    // prefix plus new steps 0 to i, so row 0 is o o o o X.
    EXPECT_EQ(qwen_causal_suffix_mask_values(1, 2, 3), (std::vector<ggml_fp16_t>{o, o, o, o, X, o, o, o, o, o}));

    NnGraphHarness h;
    const auto mask = new_graph_tensor(h.ctx(), GGML_TYPE_F16, {1, 6});
    const auto f32 = new_graph_tensor(h.ctx(), GGML_TYPE_F32, {1, 6});
    const auto small = new_graph_tensor(h.ctx(), GGML_TYPE_F16, {1, 4});
    h.allocate();
    // Used only for the refusal of a tensor without backend storage.
    const auto unplaced = new_graph_tensor(h.ctx(), GGML_TYPE_F16, {1, 6});  // made after allocation
    std::vector<ggml_fp16_t> scratch;
    const auto read = [&] { return engine::core::read_tensor_typed<ggml_fp16_t>(mask.tensor, GGML_TYPE_F16); };
    // Visible prefix 3 and current slot 3 open slots 0 to 3 of 6.
    write_qwen_cached_step_mask(mask.tensor, scratch, 6, 3, 3);
    EXPECT_EQ(read(), (std::vector<ggml_fp16_t>{o, o, o, o, X, X}));
    // With visible prefix 0, only the current slot 5 is open.
    write_qwen_cached_step_mask(mask.tensor, scratch, 6, 0, 5);
    EXPECT_EQ(read(), (std::vector<ggml_fp16_t>{X, X, X, X, X, o}));
    // Batched form with 2 rows of 3 and visible prefix 1: each row opens slot 0 and the current
    // slot 2.
    write_qwen_batched_cached_step_mask(mask.tensor, scratch, 2, 3, 1, 2);
    EXPECT_EQ(read(), (std::vector<ggml_fp16_t>{o, X, o, o, X, o}));
    // Each refusal is checked by exact message. The final read afterwards confirms that none of
    // these calls wrote to the mask.
    expect_errors({
        {"positions", [] { qwen_position_ids(0, 0); }, "qwen_position_ids requires positive step count"},
        {"visible", [&] { write_qwen_cached_step_mask(mask.tensor, scratch, 6, 7, 0); },
         "write_qwen_cached_step_mask visible prefix is out of range"},
        {"slot", [&] { write_qwen_cached_step_mask(mask.tensor, scratch, 6, 0, 6); },
         "write_qwen_cached_step_mask current slot is out of range"},
        {"null", [&] { write_qwen_cached_step_mask(nullptr, scratch, 6, 0, 0); },
         "write_qwen_cached_step_mask requires a tensor"},
        {"type", [&] { write_qwen_cached_step_mask(f32.tensor, scratch, 6, 0, 0); },
         "write_qwen_cached_step_mask requires a contiguous GGML_TYPE_F16 tensor"},
        {"size", [&] { write_qwen_causal_prefill_mask(small.tensor, 1, 3); },
         "write_qwen_causal_prefill_mask tensor is smaller than the mask"},
        {"batch", [&] { write_qwen_batched_cached_step_mask(mask.tensor, scratch, 0, 3, 0, 0); },
         "write_qwen_batched_cached_step_mask requires positive batch size"},
        {"suffix", [] { qwen_causal_suffix_mask_values(1, 2, -1); },
         "qwen_causal_suffix_mask_values requires non-negative prefix steps"},
        {"suffix steps", [] { qwen_causal_suffix_mask_values(1, 0, 2); },
         "qwen_causal_suffix_mask_values requires positive step count"},
        {"prefill batch", [] { qwen_causal_prefill_mask_values(0, 3); },
         "qwen_causal_prefill_mask_values requires positive batch size"},
        {"steps", [&] { write_qwen_cached_step_mask(mask.tensor, scratch, 0, 0, 0); },
         "write_qwen_cached_step_mask requires positive step count"},
        {"negative visible", [&] { write_qwen_cached_step_mask(mask.tensor, scratch, 6, -1, 0); },
         "write_qwen_cached_step_mask visible prefix is out of range"},
        {"batched visible", [&] { write_qwen_batched_cached_step_mask(mask.tensor, scratch, 2, 3, 4, 0); },
         "write_qwen_batched_cached_step_mask visible prefix is out of range"},
        {"batched slot", [&] { write_qwen_batched_cached_step_mask(mask.tensor, scratch, 2, 3, 0, -1); },
         "write_qwen_batched_cached_step_mask current slot is out of range"},
        {"batched size", [&] { write_qwen_batched_cached_step_mask(mask.tensor, scratch, 3, 3, 0, 0); },
         "write_qwen_batched_cached_step_mask tensor is smaller than the mask"},
        {"no storage", [&] { write_qwen_cached_step_mask(unplaced.tensor, scratch, 6, 0, 0); },
         "write_qwen_cached_step_mask requires a tensor allocated on a backend buffer"},
    });
    // Refusals leave the mask as the last write made it.
    EXPECT_EQ(read(), (std::vector<ggml_fp16_t>{o, X, o, o, X, o}));
}

// Each config case edits a copy of the tiny config once and wraps it in a closure, so cases do not
// affect each other. The build cases use small inputs created below.
TEST(QwenDecoder, RefusesBadConfigurationsAndInputs) {
    const TinyQwen m = make_tiny();
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const auto w = upload(h, m);
    const QwenCausalDecoderConfig cfg = tiny_config();
    // layer_cfg calls validate on the edited layer config. hidden_cfg and causal_cfg construct the
    // module instead, and the expected messages show those constructors validate.
    const auto layer_cfg = [&](auto edit) {
        QwenDecoderLayerConfig c = cfg.layer_config();
        edit(c);
        return [c] { c.validate(); };
    };
    const auto hidden_cfg = [&](auto edit) {
        QwenDecoderHiddenConfig c = cfg.hidden_config();
        edit(c);
        return [c] { (void)QwenDecoderHiddenModule{c}; };
    };
    const auto causal_cfg = [&](auto edit) {
        QwenCausalDecoderConfig c = cfg;
        edit(c);
        return [c] { (void)QwenCausalDecoderModule{c}; };
    };
    const auto x12 = h.input({1, 12, kHidden}, random_values(12 * kHidden, 1));
    const auto p12 = h.input_i32({12}, qwen_position_ids(12, 0));
    const auto x21 = h.input({2, 1, kHidden}, random_values(2 * kHidden, 2));
    const auto x12b = h.input({1, 2, kHidden}, random_values(2 * kHidden, 3));
    const auto x22 = h.input({2, 2, kHidden}, random_values(4 * kHidden, 4));
    const auto p1 = h.input_i32({1}, {0});
    const auto p3 = h.input_i32({3}, {0, 1, 2});
    const auto x41 = h.input({4, 1, kHidden}, random_values(4 * kHidden, 5));
    // A [4, 8, 2, 8] cache, with 4 × 8 × 16 floats.
    const auto cache4 = h.input({4, 8, kKvHeads, kHeadDim}, std::vector<float>(4 * 8 * 16, 0.0f));
    const QwenCausalDecoderModule causal(cfg);
    QwenDecoderStackState short_state;
    // One state layer against a 2-layer config.
    short_state.layers.resize(1);
    QwenDecoderStackState half_state;
    half_state.layers.resize(2);
    // Layer 0 gets a prefix key but no value, which the layer refuses.
    half_state.layers[0].key = h.input({1, 2, kKvHeads, kHeadDim}, std::vector<float>(32, 0.0f));
    auto few_weights = w;
    // Drops the last layer so the weight count no longer matches config.layers.
    few_weights.layers.pop_back();
    QwenCausalDecoderConfig direct = cfg;
    direct.cache_update = kQwenDirectSetRows;
    const QwenDecoderLayerModule direct_layer(direct.layer_config());
    const QwenDecoderLayerModule view_layer(cfg.layer_config());
    QwenCausalDecoderConfig packed = cfg;
    packed.qkv_layout = kQwenQkvPacked;
    auto no_packed = w;
    // Removes the packed matrix that the packed QKV layout needs.
    no_packed.layers[0].self_attention.qkv_weight.reset();
    expect_errors({
        {"heads", layer_cfg([](auto& c) { c.num_key_value_heads = 0; }),
         "QwenDecoderLayerConfig attention dimensions must be positive"},
        {"divisible", layer_cfg([](auto& c) { c.num_attention_heads = 14, c.num_key_value_heads = 4; }),
         "QwenDecoderLayerConfig.num_attention_heads must be divisible by num_key_value_heads"},
        {"rounding",
         layer_cfg([](auto& c) { c.activation_cast.type = GGML_TYPE_F16, c.activation_cast.fused_rounding = true; }),
         "QwenDecoderLayerConfig fused activation rounding requires bf16"},
        {"cast type",
         layer_cfg([](auto& c) { c.activation_cast.enabled = true, c.activation_cast.type = GGML_TYPE_Q8_0; }),
         "QwenDecoderLayerConfig activation cast supports only f32, f16, and bf16"},
        {"hidden sizes", layer_cfg([](auto& c) { c.intermediate_size = 0; }),
         "QwenDecoderLayerConfig hidden sizes must be positive"},
        {"stack layers",
         [&] {
             // Copies the causal config into a QwenDecoderStackConfig and validates only its layer
             // count.
             QwenDecoderStackConfig s = cfg;
             s.layers = 0;
             s.validate();
         },
         "QwenDecoderStackConfig.layers must be positive"},
        {"hidden module layers", hidden_cfg([](auto& c) { c.layers = 0; }),
         "QwenDecoderHiddenConfig requires a positive layer count"},
        {"hidden module width", hidden_cfg([](auto& c) { c.hidden_size = 0; }),
         "QwenDecoderHiddenConfig requires positive hidden size"},
        {"hidden module cache type", hidden_cfg([](auto& c) { c.static_cache_type = GGML_TYPE_Q8_0; }),
         "QwenDecoderHiddenConfig static cache type must be f32, f16, or bf16"},
        {"causal layers", causal_cfg([](auto& c) { c.layers = 0; }),
         "QwenCausalDecoderConfig requires a positive layer count"},
        {"causal logits", causal_cfg([](auto& c) { c.logits_size = 0; }),
         "QwenCausalDecoderConfig requires positive hidden and logits sizes"},
        {"cache type",
         [&] {
             QwenCausalDecoderConfig c = cfg;
             c.static_cache_type = GGML_TYPE_Q8_0;
             c.validate();
         },
         "QwenCausalDecoderConfig static cache type must be f32, f16, or bf16"},
        {"weights count", [&] { causal.build(ctx, x12, p12, few_weights); },
         "QwenDecoderStackWeights layer count does not match config.layers"},
        {"state count", [&] { causal.build(ctx, x12, p12, w, short_state); },
         "QwenDecoderStackState layer count does not match config.layers"},
        {"half prefix", [&] { causal.build(ctx, x12, p12, w, half_state); },
         "Qwen decoder layer requires both prefix_key and prefix_value or neither"},
        {"packed", [&] { QwenCausalDecoderModule(packed).build(ctx, x12, p12, no_packed); },
         "Qwen packed QKV layout requires self_attention.qkv_weight"},
        {"input", [&] { causal.build(ctx, p12, p12, w); },
         "QwenCausalDecoderModule input shape must be [batch, steps, hidden]"},
        {"static [1, 2]", [&] { causal.build_static_cache(ctx, h.graph(), x12b, p1, w, 8); },
         "QwenCausalDecoderModule static-cache build currently supports single-token decode"},
        {"static [2, 1]", [&] { causal.build_static_cache(ctx, h.graph(), x21, p1, w, 8); },
         "QwenCausalDecoderModule static-cache build currently supports single-token decode"},
        {"static graph", [&] { causal.build_static_cache(ctx, nullptr, x21, p1, w, 8); },
         "QwenCausalDecoderModule static-cache build requires a graph"},
        {"static steps", [&] { causal.build_static_cache(ctx, h.graph(), x21, p1, w, 0); },
         "QwenCausalDecoderModule static-cache build requires positive step count"},
        {"batched [2, 2]", [&] { causal.build_batched_static_cache(ctx, h.graph(), x22, p1, w, 8); },
         "QwenCausalDecoderModule batched static-cache input shape must be [batch, 1, hidden]"},
        {"single-token shape",
         [&] {
             // x21 is [2, 1, hidden], but the single-token update needs batch 1.
             direct_layer.build_static_cache_update(ctx, h.graph(), x21, p1, w.layers[0], cache4, cache4, p1,
                                                    std::nullopt);
         },
         "Qwen decoder static-cache update requires [1, 1, hidden] input"},
        {"block batch",
         [&] {
             // Batch 2 is refused even with DirectSetRows.
             direct_layer.build_static_cache_block_update(ctx, h.graph(), x21, p1, w.layers[0], cache4, cache4, p1,
                                                          std::nullopt);
         },
         "Qwen static-cache blocks require a single sequence and DirectSetRows"},
        {"block copy",
         [&] {
             // One sequence but no DirectSetRows gives the same refusal.
             view_layer.build_static_cache_block_update(ctx, h.graph(), x12b, p1, w.layers[0], cache4, cache4, p1,
                                                        std::nullopt);
         },
         "Qwen static-cache blocks require a single sequence and DirectSetRows"},
        {"batched positions",
         [&] {
             // Three positions for a batch of 4 are neither [1] nor [4].
             direct_layer.build_batched_static_cache_update(ctx, h.graph(), x41, p3, w.layers[0], cache4, cache4, p1,
                                                            std::nullopt);
         },
         "Qwen decoder batched static-cache RoPE positions must be [1] or [batch]"},
        {"batched copy",
         [&] {
             // The positions here are also wrong, yet the DirectSetRows message is reported, so
             // the update-mode check runs first.
             view_layer.build_batched_static_cache_update(ctx, h.graph(), x41, p3, w.layers[0], cache4, cache4, p1,
                                                          std::nullopt);
         },
         "Qwen decoder batched static-cache update supports only DirectSetRows"},
        {"concat", [&] { concat_all(ctx, {}, 0); }, "concat_all requires at least one tensor"},
        {"view range", [&] { qwen_cache_view(ctx, cache4, 7, 2, kKvHeads, kHeadDim); },
         "Qwen decoder cache view range is invalid"},
    });
    // A one-sequence, 8-slot cache for the direct update checks below.
    const auto cache1 = h.input({1, 8, kKvHeads, kHeadDim}, std::vector<float>(8 * 16, 0.0f));
    const auto x11 = h.input({1, 1, kHidden}, random_values(kHidden, 6));
    EXPECT_EQ(error_of([&] {
                  // A direct update without a cache_slot is refused.
                  direct_layer.build_static_cache_update(ctx, h.graph(), x11, p1, w.layers[0], cache1, cache1,
                                                         std::nullopt, std::nullopt);
              }),
              "Qwen decoder direct static-cache update requires cache_slot");
    // A short weight list on the static-cache path is refused by the hidden weights check, not the
    // stack one.
    EXPECT_EQ(error_of([&] { causal.build_static_cache(ctx, h.graph(), x11, p1, few_weights, 8); }),
              "QwenDecoderHiddenWeights layer count does not match config");
    // Static F16 caches come with options that accept them.
    QwenCausalDecoderConfig f16 = cfg;
    // F16 cache storage is paired here with DirectSetRows and set_rows_mode 1, as in the
    // static-cache decode test.
    f16.static_cache_type = GGML_TYPE_F16;
    f16.cache_update = kQwenDirectSetRows;
    f16.set_rows_mode = 1;
    const auto mask = new_graph_tensor(ctx, GGML_TYPE_F16, {1, 8});
    // Unlike the refusal cases, this build supplies both a mask and a slot, and it succeeds.
    const auto out = QwenCausalDecoderModule(f16).build_static_cache(ctx, h.graph(), x11, p1, w, 8, mask, p1);
    EXPECT_EQ(out.cache.layer_value(0).tensor->type, GGML_TYPE_F16);
    // The cache's options record that F16 storage is enabled.
    EXPECT_TRUE(out.cache.options().enable_f16);
    // Concatenating five [1, 1, hidden] tensors along axis 1 gives 5 steps.
    EXPECT_EQ(concat_all(ctx, {x11, x11, x11, x11, x11}, 1).shape, (TensorShape{1, 5, kHidden}));
}

}  // namespace
