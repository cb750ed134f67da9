/*
 * Builds the TSConformer middle of the network. Each time-frequency block runs one zipformer layer
 * along frequency and one along time, moving the [1, 64, T, F] map into an [S, B, 64] sequence and
 * back for each. Two blocks work on a map downsampled by 2 on both axes and upsampled back. Every
 * zipformer layer computes per-head attention weights once from its input, adding content scores
 * to relative-position scores. Their position constants are recorded here as data-less tensors and
 * filled on the host by zipenhancer_fill_rel_pos_constants after allocation. LogicalTensor shapes
 * list dims outermost first, the reverse of ggml's ne order.
 */
#include "enhance/zipenhancer/zipenhancer_layers.h"

#include <cmath>
#include <stdexcept>

#include "ggml-backend.h"
#include "nn/activation_modules.h"

namespace engine::enhance {
namespace {

using nn::TensorShape;

LogicalTensor wrap(ggml_tensor* tensor, const TensorShape& shape) {
    return nn::wrap_ggml_tensor(tensor, shape, GGML_TYPE_F32);
}

// Channels [first, first + count) of a contiguous [S, B, C] sequence, as a
// contiguous ggml [count, B, S] tensor.
ggml_tensor* channels(ggml_context* g, ggml_tensor* x, std::int64_t first, std::int64_t count) {
    // The view keeps x's row strides and starts first floats into each row, so x must be
    // contiguous with channels innermost; ggml_cont then gives a compact copy for the matrix
    // products.
    ggml_tensor* view = ggml_view_3d(g, x, count, x->ne[1], x->ne[2], x->nb[1], x->nb[2],
                                     static_cast<std::size_t>(first) * sizeof(float));
    return ggml_cont(g, view);
}

// Attention weights A (ggml [S_key, S_query, B]) applied to values v (ggml
// [C, B, S_key]): ggml [C, B, S_query].
ggml_tensor* attend(ggml_context* g, ggml_tensor* attention, ggml_tensor* values) {
    // Putting keys in ggml dim 0 lets mul_mat contract over keys, dotting each query's weights
    // with each channel's values per batch.
    ggml_tensor* keys_first = ggml_cont(g, ggml_permute(g, values, 1, 2, 0, 3));  // [S_key, C, B]
    ggml_tensor* out = ggml_mul_mat(g, keys_first, attention);                    // [C, S_query, B]
    // Permuting returns to the values' [C, B, S] layout, now with queries as the sequence.
    return ggml_cont(g, ggml_permute(g, out, 0, 2, 1, 3));
}

// [1, 64, T, F] -> [S, B, 64] with `axes` choosing which of T and F is the sequence.
LogicalTensor map_to_sequence(const ZipCtx& ctx, const LogicalTensor& x, const std::vector<int>& axes) {
    // The transposed third dim is 1 and is dropped; with axes {3, 2, 0, 1}, [1, 64, T, F] becomes
    // [F, T, 1, 64] and then [F, T, 64].
    const LogicalTensor t = zipenhancer_transpose(ctx, x, axes, 4);
    return zipenhancer_reshape(ctx, t, TensorShape{t.shape.dims[0], t.shape.dims[1], t.shape.dims[3]});
}

LogicalTensor sequence_to_map(const ZipCtx& ctx, const LogicalTensor& x, const std::vector<int>& axes) {
    // The 1 dropped by map_to_sequence is reinserted, so the caller's axes can restore [1, 64, T,
    // F]; the channel count is fixed at 64.
    const LogicalTensor t = zipenhancer_reshape(ctx, x, TensorShape{x.shape.dims[0], x.shape.dims[1], 1, 64});
    return zipenhancer_transpose(ctx, t, axes, 4);
}

}  // namespace

std::vector<float> zipenhancer_rel_pos_table(std::int64_t steps) {
    if (steps < 1) throw std::runtime_error("ZipEnhancer relative position length must be positive");
    const float length = std::sqrt(static_cast<float>(kZipEnhancerPosWidth));
    const float log_length = std::log(length);
    // One row per relative offset c = j - i from -(steps - 1) to steps - 1; steps 3 gives five
    // rows for offsets -2 to 2.
    const std::int64_t rows = 2 * steps - 1;
    std::vector<float> table(static_cast<std::size_t>(rows * kZipEnhancerPosWidth));
    for (std::int64_t j = 0; j < rows; ++j) {
        const float c = static_cast<float>(j - (steps - 1));
        const float sign = c > 0.0f ? 1.0f : (c < 0.0f ? -1.0f : 0.0f);
        // a takes the sign of c, grows with log(|c| + length) and is bounded by atan; for c = 0
        // the sign is 0, so a = 0 and that row's cosines are 1 and its sines 0.
        const float a = std::atan((sign * length) * (std::log(std::fabs(c) + length) - log_length) / 3.8197186f);
        float* row = table.data() + j * kZipEnhancerPosWidth;
        for (std::int64_t f = 0; f < kZipEnhancerPosWidth / 2; ++f) {
            // Pair f holds the cosine and sine of (f + 1) * a, so higher pairs turn faster as the
            // offset grows.
            const float angle = static_cast<float>(f + 1) * a;
            row[2 * f] = std::cos(angle);
            row[2 * f + 1] = std::sin(angle);
        }
        row[kZipEnhancerPosWidth - 1] = 1.0f;
    }
    return table;
}

std::vector<float> zipenhancer_rel_pos_constant(std::int64_t steps, std::int64_t head, std::int64_t channel,
                                                const ZipEnhancerWeight& weight, const std::vector<float>& table) {
    if (weight.shape != std::vector<std::int64_t>{kZipEnhancerHeads * kZipEnhancerPosChannels, kZipEnhancerPosWidth} ||
        weight.values.size() !=
            static_cast<std::size_t>(kZipEnhancerHeads * kZipEnhancerPosChannels * kZipEnhancerPosWidth)) {
        throw std::runtime_error("ZipEnhancer tensor shape mismatch: ZipEnhancer relative position weight");
    }
    if (table.size() != static_cast<std::size_t>((2 * steps - 1) * kZipEnhancerPosWidth)) {
        throw std::runtime_error("ZipEnhancer relative position table size mismatch");
    }
    // Row (head, channel) of the [heads * channels, width] linear_pos weight.
    const float* w = weight.values.data() + (kZipEnhancerPosChannels * head + channel) * kZipEnhancerPosWidth;
    // R depends on j - i only: one dot product per offset.
    std::vector<float> by_offset(static_cast<std::size_t>(2 * steps - 1));
    // This takes 2 * steps - 1 dot products instead of steps * steps.
    for (std::size_t r = 0; r < by_offset.size(); ++r) {
        float sum = 0.0f;
        for (std::int64_t k = 0; k < kZipEnhancerPosWidth; ++k) {
            sum += table[r * kZipEnhancerPosWidth + static_cast<std::size_t>(k)] * w[k];
        }
        by_offset[r] = sum;
    }
    std::vector<float> out(static_cast<std::size_t>(steps * steps));
    for (std::int64_t i = 0; i < steps; ++i) {
        for (std::int64_t j = 0; j < steps; ++j) {
            // Index steps - 1 - i + j is the row for offset j - i: with steps 3, query 0 and key 2
            // read row 4 (offset 2), and query 2 and key 0 read row 0 (offset -2).
            out[static_cast<std::size_t>(i * steps + j)] = by_offset[static_cast<std::size_t>(steps - 1 - i + j)];
        }
    }
    return out;
}

// Channels are interleaved innermost, element (i, j, d) at (i * steps + j) * channels + d, which
// is the ggml [channels, S_key, S_query] layout of the tensor created in
// zipenhancer_attention_weights.
std::vector<float> zipenhancer_rel_pos_head_values(std::int64_t steps, std::int64_t head,
                                                   const ZipEnhancerWeight& weight, const std::vector<float>& table) {
    std::vector<float> out(static_cast<std::size_t>(steps * steps * kZipEnhancerPosChannels));
    for (std::int64_t d = 0; d < kZipEnhancerPosChannels; ++d) {
        const std::vector<float> r = zipenhancer_rel_pos_constant(steps, head, d, weight, table);
        for (std::size_t ij = 0; ij < r.size(); ++ij) {
            out[ij * kZipEnhancerPosChannels + static_cast<std::size_t>(d)] = r[ij];
        }
    }
    return out;
}

// Writes go through ggml_backend_tensor_set, so this must run after every constant tensor has
// backend memory.
void zipenhancer_fill_rel_pos_constants(const ZipEnhancerRelPosConstants& constants) {
    std::vector<float> table;
    std::int64_t table_steps = 0;
    for (const ZipEnhancerRelPosConstant& constant : constants) {
        if (constant.tensor == nullptr || constant.weight == nullptr) {
            throw std::runtime_error("ZipEnhancer relative-position constant is incomplete");
        }
        // The table depends only on the sequence length, so it is rebuilt only when that differs
        // from the previous constant's; the heads of one layer share it, while alternating
        // frequency and time layers rebuild it.
        if (table.empty() || constant.sequence_length != table_steps) {
            table = zipenhancer_rel_pos_table(constant.sequence_length);
            table_steps = constant.sequence_length;
        }
        const std::vector<float> values =
            zipenhancer_rel_pos_head_values(constant.sequence_length, constant.head, *constant.weight, table);
        // The host values must fill the tensor exactly before the write.
        if (values.size() * sizeof(float) != ggml_nbytes(constant.tensor)) {
            throw std::runtime_error("ZipEnhancer relative-position constant size mismatch");
        }
        ggml_backend_tensor_set(constant.tensor, values.data(), 0, ggml_nbytes(constant.tensor));
    }
}

// Returns one softmax weight map per head, each logical [B, S_query, S_key].
std::vector<LogicalTensor> zipenhancer_attention_weights(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                                         const LogicalTensor& x, const std::string& name,
                                                         ZipEnhancerRelPosConstants& constants) {
    ggml_context* g = ctx.ggml;
    const std::int64_t steps = x.shape.dims[0], batch = x.shape.dims[1];
    // The 112 projected columns hold queries at 0 to 47 and keys at 48 to 95 in 12-wide head
    // slices, then positional queries from 96; materializing makes it contiguous for channels.
    const LogicalTensor projected =
        nn::materialize_tensor(ctx, zipenhancer_linear(ctx, weights, x, name + ".self_attn_weights.in_proj", 112));
    const ZipEnhancerWeight& linear_pos =
        zipenhancer_find_weight(weights, name + ".self_attn_weights.linear_pos.weight");
    // The shape is checked at build time; zipenhancer_rel_pos_constant checks the same weight
    // again against the head, channel and width constants when values are filled.
    zipenhancer_check_weight_shape(linear_pos, {16, 24}, "ZipEnhancer relative position weight");
    std::vector<LogicalTensor> heads;
    for (std::int64_t h = 0; h < kZipEnhancerHeads; ++h) {
        // Content scores: ggml [S_key, S_query, B].
        ggml_tensor* q = ggml_cont(g, ggml_permute(g, channels(g, projected.tensor, 12 * h, 12), 0, 2, 1, 3));
        ggml_tensor* k = ggml_cont(g, ggml_permute(g, channels(g, projected.tensor, 48 + 12 * h, 12), 0, 2, 1, 3));
        // mul_mat(k, q) contracts the 12 channels, giving one score per key and query in each
        // batch.
        ggml_tensor* content = ggml_mul_mat(g, k, q);
        // Positional scores: per query i, its 4 positional values times the
        // head's [4, S_key] constants, one product batched over the queries.
        ggml_tensor* pos_query = channels(g, projected.tensor, 96 + kZipEnhancerPosChannels * h, 4);  // [4, B, S]
        // Created without data: its values depend only on steps, the head and linear_pos, and are
        // filled later by zipenhancer_fill_rel_pos_constants.
        ggml_tensor* constant = ggml_new_tensor_3d(g, GGML_TYPE_F32, kZipEnhancerPosChannels, steps, steps);
        // The weight pointer refers into the weights map, which must still exist when the
        // constants are filled.
        constants.push_back(ZipEnhancerRelPosConstant{constant, steps, h, &linear_pos});
        // Batched over dim 2, so each query multiplies its own [4, S_key] slice of the constant
        // with its [4, B] positional channels.
        ggml_tensor* positional = ggml_mul_mat(g, constant, pos_query);  // [S_key, B, S_query]
        // Permuting positional scores to [S_key, S_query, B] lines them up with the content scores
        // before adding.
        ggml_tensor* logits = ggml_add(g, content, ggml_permute(g, positional, 0, 2, 1, 3));
        // ggml_soft_max normalizes over dim 0, the keys, so each query's weights sum to 1.
        heads.push_back(wrap(ggml_soft_max(g, logits), TensorShape{batch, steps, steps}));
    }
    return heads;
}

LogicalTensor zipenhancer_nonlin_attention(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                           const LogicalTensor& x, const LogicalTensor& attention,
                                           const std::string& name) {
    ggml_context* g = ctx.ggml;
    // The 144 columns split into three 48-wide slices: a tanh gate, the values, and a multiplier
    // applied after attention.
    const LogicalTensor z =
        nn::materialize_tensor(ctx, zipenhancer_linear(ctx, weights, x, name + ".nonlin_attention.in_proj", 144));
    ggml_tensor* gate = ggml_tanh(g, channels(g, z.tensor, 0, 48));
    ggml_tensor* values = ggml_mul(g, channels(g, z.tensor, 48, 48), gate);
    // Only head 0's attention weights are used here.
    ggml_tensor* mixed = ggml_mul(g, attend(g, attention.tensor, values), channels(g, z.tensor, 96, 48));
    const LogicalTensor out = wrap(mixed, x.shape.with_last_dim(48));
    return zipenhancer_linear(ctx, weights, out, name + ".nonlin_attention.out_proj", 64);
}

LogicalTensor zipenhancer_self_attention(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                         const std::vector<LogicalTensor>& attention, const std::string& name,
                                         const std::string& module) {
    ggml_context* g = ctx.ggml;
    const std::string prefix = name + "." + module;
    const LogicalTensor v = nn::materialize_tensor(ctx, zipenhancer_linear(ctx, weights, x, prefix + ".in_proj", 32));
    ggml_tensor* joined = nullptr;
    for (std::int64_t h = 0; h < kZipEnhancerHeads; ++h) {
        // Each head's 8 value channels use that head's own weights, and results are joined along
        // channels in head order, 32 in total.
        ggml_tensor* head = attend(g, attention[static_cast<std::size_t>(h)].tensor, channels(g, v.tensor, 8 * h, 8));
        joined = joined == nullptr ? head : ggml_concat(g, joined, head, 0);
    }
    return zipenhancer_linear(ctx, weights, wrap(joined, x.shape.with_last_dim(32)), prefix + ".out_proj", 64);
}

LogicalTensor zipenhancer_conv_module(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                      const std::string& name, const std::string& module) {
    ggml_context* g = ctx.ggml;
    const std::string prefix = name + "." + module;
    const LogicalTensor projected =
        nn::materialize_tensor(ctx, zipenhancer_linear(ctx, weights, x, prefix + ".in_proj", 128));
    // The first 64 columns times the sigmoid of the next 64 bring the 128 projected columns back
    // to x's 64.
    ggml_tensor* gated =
        ggml_mul(g, channels(g, projected.tensor, 0, 64), ggml_sigmoid(g, channels(g, projected.tensor, 64, 64)));
    // [S, B, 64] becomes [B, 64, S], so the depthwise convolution runs along the sequence.
    const LogicalTensor u = zipenhancer_transpose(ctx, wrap(gated, x.shape), {1, 2, 0}, 3);
    const LogicalTensor conv = zipenhancer_depthwise_conv(ctx, weights, u, prefix + ".depthwise_conv");
    // The SwooshR output is moved back to [S, B, 64] and made contiguous before the output
    // projection.
    const LogicalTensor back = zipenhancer_transpose(ctx, zipenhancer_swoosh_r(ctx, conv), {2, 0, 1}, 3);
    return zipenhancer_linear(ctx, weights, nn::materialize_tensor(ctx, back), prefix + ".out_proj", 64);
}

LogicalTensor zipenhancer_feed_forward(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                       const std::string& name, const std::string& module, std::int64_t width) {
    const std::string prefix = name + "." + module;
    const LogicalTensor hidden = zipenhancer_linear(ctx, weights, x, prefix + ".in_proj", width);
    return zipenhancer_linear(ctx, weights, zipenhancer_swoosh_l(ctx, hidden), prefix + ".out_proj", 64);
}

LogicalTensor zipenhancer_zipformer_layer(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                          ZipEnhancerRelPosConstants& constants, const LogicalTensor& input,
                                          const std::string& name) {
    // Materialized once so the attention weights and both bypasses read the same layer input.
    const LogicalTensor o = nn::materialize_tensor(ctx, input);
    // The weights come from the layer input o, not from the running x, and serve the nonlinear
    // attention and both self-attention modules.
    const std::vector<LogicalTensor> attention = zipenhancer_attention_weights(ctx, weights, o, name, constants);
    LogicalTensor x = o;
    // The three feed-forward modules widen to 192, 256 and 320 in that order.
    x = zipenhancer_add(ctx, x, zipenhancer_feed_forward(ctx, weights, x, name, "feed_forward1", 192));
    x = zipenhancer_add(ctx, x, zipenhancer_nonlin_attention(ctx, weights, x, attention[0], name));
    x = zipenhancer_add(ctx, x, zipenhancer_self_attention(ctx, weights, x, attention, name, "self_attn1"));
    x = zipenhancer_add(ctx, x, zipenhancer_conv_module(ctx, weights, x, name, "conv_module1"));
    x = zipenhancer_add(ctx, x, zipenhancer_feed_forward(ctx, weights, x, name, "feed_forward2", 256));
    // bypass_mid mixes the original input o with the first half's result before the second half
    // starts.
    x = zipenhancer_bypass(ctx, weights, o, x, name + ".bypass_mid.bypass_scale");
    x = zipenhancer_add(ctx, x, zipenhancer_self_attention(ctx, weights, x, attention, name, "self_attn2"));
    x = zipenhancer_add(ctx, x, zipenhancer_conv_module(ctx, weights, x, name, "conv_module2"));
    x = zipenhancer_add(ctx, x, zipenhancer_feed_forward(ctx, weights, x, name, "feed_forward3", 320));
    x = zipenhancer_bias_norm(ctx, weights, x, name);
    // The final bypass again mixes with the layer input o, not with the mid-layer result.
    return zipenhancer_bypass(ctx, weights, o, x, name + ".bypass.bypass_scale");
}

LogicalTensor zipenhancer_tf_block(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                   ZipEnhancerRelPosConstants& constants, const LogicalTensor& x,
                                   const std::string& name) {
    // Along frequency: bins are the sequence, frames the batch.
    LogicalTensor u = map_to_sequence(ctx, x, {3, 2, 0, 1});
    // The frequency layer treats the F bins as the sequence and the T frames as the batch.
    const LogicalTensor f = zipenhancer_zipformer_layer(ctx, weights, constants, u, name + ".f_layers.0");
    // A second bypass, with its own scale, wraps the whole zipformer layer.
    u = zipenhancer_bypass(ctx, weights, u, f, name + ".bypass_layers.0.bypass_scale");
    // {2, 3, 1, 0} turns [F, T, 1, 64] into [1, 64, T, F].
    const LogicalTensor back = sequence_to_map(ctx, u, {2, 3, 1, 0});
    // Along time: frames are the sequence, bins the batch.
    LogicalTensor v = map_to_sequence(ctx, back, {2, 3, 0, 1});
    const LogicalTensor t = zipenhancer_zipformer_layer(ctx, weights, constants, v, name + ".t_layers.0");
    v = zipenhancer_bypass(ctx, weights, v, t, name + ".bypass_layers.1.bypass_scale");
    // {2, 3, 0, 1} turns [T, F, 1, 64] back into [1, 64, T, F].
    return sequence_to_map(ctx, v, {2, 3, 0, 1});
}

LogicalTensor zipenhancer_downsampled_tf_block(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                               ZipEnhancerRelPosConstants& constants, const LogicalTensor& x,
                                               const std::string& name, std::int64_t factor) {
    // The full-size T and F are kept so both upsamples can return to them exactly.
    const std::int64_t frames = x.shape.dims[2], bins = x.shape.dims[3];
    // Each bias value is a step of the downsampling and a few graph nodes; a
    // bias longer than the factor could not be upsampled back to the input's
    // size, and a long one would overrun the graph before that showed.
    for (const char* axis : {".downsample_t.bias", ".downsample_f.bias"}) {
        const ZipEnhancerWeight& bias = zipenhancer_find_weight(weights, name + axis);
        if (static_cast<std::int64_t>(bias.values.size()) > factor) {
            throw std::runtime_error("ZipEnhancer downsample bias is longer than its block's factor: " + name + axis);
        }
    }
    const LogicalTensor u = map_to_sequence(ctx, x, {2, 3, 0, 1});  // [T, F, 64]
    // The first downsample works along dim 0, the frames.
    LogicalTensor d = zipenhancer_downsample(ctx, weights, u, name + ".downsample_t.bias");
    // Swapping the first two dims lets the second downsample work along the bins.
    d = zipenhancer_transpose(ctx, d, {1, 0, 2}, 3);  // [F, T', 64]
    d = zipenhancer_downsample(ctx, weights, d, name + ".downsample_f.bias");
    // [F', T', 64] becomes [64, T', F'], which is then reshaped into a one-batch map for the
    // block.
    const LogicalTensor small = zipenhancer_transpose(ctx, d, {2, 1, 0}, 3);  // [64, T', F']
    const LogicalTensor e = zipenhancer_tf_block(
        ctx, weights, constants,
        zipenhancer_reshape(ctx, small, TensorShape{1, 64, small.shape.dims[1], small.shape.dims[2]}),
        name + ".encoder");
    LogicalTensor up = map_to_sequence(ctx, e, {3, 2, 0, 1});  // [F', T', 64]
    // Each upsample is given the full-size length as its target, so the result lines up with u for
    // the bypass.
    up = zipenhancer_upsample(ctx, up, factor, bins);
    up = zipenhancer_transpose(ctx, up, {1, 0, 2}, 3);  // [T', F, 64]
    up = zipenhancer_upsample(ctx, up, factor, frames);
    // The combiner mixes the full-resolution input u with the upsampled block output.
    const LogicalTensor y = zipenhancer_bypass(ctx, weights, u, up, name + ".out_combiner.bypass_scale");
    const LogicalTensor out = zipenhancer_transpose(ctx, y, {2, 0, 1}, 3);
    // [64, T, F] is reshaped to [1, 64, T, F].
    return zipenhancer_reshape(ctx, out, TensorShape{1, 64, frames, bins});
}

LogicalTensor zipenhancer_ts_conformer(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                       ZipEnhancerRelPosConstants& constants, const LogicalTensor& x) {
    // Each downsampled block starts from the full-size output of the block before it and returns
    // full size, so all four blocks keep [1, 64, T, F].
    LogicalTensor y = zipenhancer_tf_block(ctx, weights, constants, x, "TSConformer.encoders.0");
    y = zipenhancer_downsampled_tf_block(ctx, weights, constants, y, "TSConformer.encoders.1", 2);
    y = zipenhancer_downsampled_tf_block(ctx, weights, constants, y, "TSConformer.encoders.2", 2);
    return zipenhancer_tf_block(ctx, weights, constants, y, "TSConformer.encoders.3");
}

}  // namespace engine::enhance
