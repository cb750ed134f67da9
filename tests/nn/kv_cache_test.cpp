/*
 * Tests the single-sequence transformer KV cache and its batched form over CPU-allocated tensors.
 * The tests write rows with known values straight into the backing tensors and advance the
 * counters with direct_append. They then check slot mapping, the linear order of export_state, and
 * import_state round trips. Counter arithmetic and tensor type rules are covered, as are refused
 * imports and appends, which must leave both counters and tensor contents unchanged. Tensors are
 * added to a CpuTensors set and become writable only after that set's allocate call.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "assets/cpu_test_backend.h"
#include "core/backend_tensor_io.h"
#include "nn/batched_kv_cache.h"
#include "nn/transformer_kv_cache.h"
#include "support/nn_test_util.h"

namespace {

using namespace engine::nn;
using engine::assets::testing::CpuTensors;
using korvel_test::error_of;
using korvel_test::expect_errors;

LogicalTensor add(CpuTensors& t, ggml_type type, const TensorShape& shape) {
    // Only the first rank entries of shape.dims become the tensor's dimensions.
    std::vector<int64_t> dims(shape.dims.begin(), shape.dims.begin() + shape.rank);
    return wrap_ggml_tensor(t.add(type, dims), shape, type);
}

// Row r of every layer filled with base + r.
std::vector<float> rows_of(int64_t rows, int64_t width, float base) {
    // Every element of row r equals base + r, so a row's origin stays visible after a copy;
    // rows_of(2, 6, 0.5) gives six 0.5 then six 1.5.
    std::vector<float> v(rows * width);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t i = 0; i < width; ++i) v[r * width + i] = base + r;
    return v;
}

TEST(TransformerKVCache, RingSlotsAndLinearisedExport) {
    CpuTensors t;
    const int64_t S = 8, E = 2;
    const auto k = add(t, GGML_TYPE_F32, {1, S, 1, E});
    const auto v = add(t, GGML_TYPE_F32, {1, S, 1, E});
    t.allocate();
    TransformerKVCacheOptions ring;
    ring.ring_mode = true;
    // With 2 pinned steps, slots 0 and 1 hold positions 0 and 1, and later positions cycle through
    // the other 6 slots: position 8 maps to 2 + (8 − 2) mod 6 = 2, and 9 maps to 3.
    ring.ring_pinned_steps = 2;
    TransformerKVCache cache(S, E, {k}, {v}, ring);
    const std::vector<std::pair<int64_t, int64_t>> slots = {{0, 0}, {1, 1}, {2, 2}, {8, 2}, {9, 3}};
    for (auto [position, slot] : slots) EXPECT_EQ(cache.slot_for_position(position), slot) << position;
    // Slot s holds the value s; ten appends wrap the ring.
    engine::core::write_tensor_f32_vector(k, rows_of(S, E, 0.0f));
    engine::core::write_tensor_f32_vector(v, rows_of(S, E, 100.0f));
    // Ten one-step appends cap valid_steps at the 8 slots while current_end keeps counting to 10.
    for (int i = 0; i < 10; ++i) cache.direct_append(1);
    EXPECT_EQ(cache.valid_steps(), 8);
    EXPECT_EQ(cache.current_end(), 10);
    const auto state = cache.export_state();
    // Export keeps pinned positions 0 and 1, then the last six positions 4 to 9 in order; those
    // positions sit in slots 4, 5, 6, 7, 2 and 3.
    const std::vector<float> expected_slots = {0, 1, 4, 5, 6, 7, 2, 3};
    ASSERT_EQ(state.layers.size(), 1u);
    for (size_t r = 0; r < expected_slots.size(); ++r) {
        EXPECT_EQ(state.layers[0].keys[r * E], expected_slots[r]) << r;
        EXPECT_EQ(state.layers[0].values[r * E + 1], 100.0f + expected_slots[r]) << r;
    }
    // Importing the linear state into a fresh ring cache puts each row back in its slot.
    CpuTensors t2;
    const auto k2 = add(t2, GGML_TYPE_F32, {1, S, 1, E});
    const auto v2 = add(t2, GGML_TYPE_F32, {1, S, 1, E});
    t2.allocate();
    TransformerKVCache fresh(S, E, {k2}, {v2}, ring);
    // Import into a fresh ring cache restores every row to its slot, so k2 ends up identical to
    // the data written into k.
    fresh.import_state(state);
    EXPECT_EQ(CpuTensors::floats(k2.tensor), rows_of(S, E, 0.0f));
    EXPECT_EQ(fresh.valid_steps(), 8);
    EXPECT_EQ(fresh.current_end(), 10);
}

TEST(TransformerKVCache, CountersAndTypeRules) {
    CpuTensors t;
    // Each step is 2·3 = 6 elements, matching step_elems 6, and there are 4 steps of capacity.
    const auto k = add(t, GGML_TYPE_F32, {1, 4, 2, 3});
    const auto v = add(t, GGML_TYPE_F32, {1, 4, 2, 3});
    const auto h = add(t, GGML_TYPE_F16, {1, 4, 2, 3});
    t.allocate();
    TransformerKVCache cache(4, 6, {k}, {v});
    cache.direct_append(2);
    // 2 stored steps plus 3 exceed the capacity of 4.
    EXPECT_EQ(error_of([&] { cache.direct_append(3); }), "TransformerKVCache direct append exceeds cache capacity");
    // Zero and negative appends leave both counters unchanged.
    cache.direct_append(0);
    cache.direct_append(-1);
    EXPECT_EQ(cache.valid_steps(), 2);
    EXPECT_EQ(cache.current_end(), 2);
    cache.direct_append(1);
    // Truncating to the current end of 3 is accepted and changes nothing.
    cache.truncate_to_prefix(3);
    EXPECT_EQ(cache.current_end(), 3);
    // The cache has one layer, so index 1 or 2 is out of range; the second check also pins the
    // message text.
    EXPECT_THROW(cache.layer_key(1), std::out_of_range);
    EXPECT_EQ(error_of([&] { cache.layer_value(2); }), "invalid vector subscript");

    TransformerKVCacheOptions bf16_only;
    bf16_only.enable_bf16 = true;
    TransformerKVCacheOptions ring;
    ring.ring_mode = true;
    ring.ring_pinned_steps = 4;
    // The "pinned" case fails because 4 pinned steps is not below 4 cache steps. The "truncate"
    // case fails because 4 exceeds the current end of 3.
    expect_errors({
        {"f16 default", [&] { TransformerKVCache(4, 6, {h}, {v}); }, "TransformerKVCache requires f32 cache tensors"},
        {"bf16 only", [&] { TransformerKVCache(4, 6, {k}, {h}, bf16_only); },
         "TransformerKVCache supports only f32/f16/bf16 cache tensors when enabled"},
        {"step elems", [&] { TransformerKVCache(4, 0, {k}, {v}); }, "TransformerKVCache requires positive step_elems"},
        {"layer counts",
         [&] {
             TransformerKVCache(4, 6, {k, k}, {v});
         },
         "TransformerKVCache key/value layer counts must match"},
        {"pinned", [&] { TransformerKVCache(4, 6, {k}, {v}, ring); },
         "TransformerKVCache ring_pinned_steps must satisfy 0 <= pinned < cache_steps"},
        {"truncate", [&] { cache.truncate_to_prefix(4); }, "TransformerKVCache prefix length exceeds current state"},
        {"position", [&] { cache.slot_for_position(-1); },
         "TransformerKVCache slot_for_position requires a non-negative position"},
    });

    // An F16 cache converts on upload and readback.
    TransformerKVCacheOptions f16;
    f16.enable_f16 = true;
    TransformerKVCache half(4, 6, {h}, {h}, f16);
    // Values 0.5 and 1.5 are exact in F16, so the export after the F16 round trip compares equal.
    TransformerKVCacheState s{7, {{2, rows_of(2, 6, 0.5f), rows_of(2, 6, 0.5f)}}};
    half.import_state(s);
    EXPECT_EQ(half.export_state().layers[0].keys, s.layers[0].keys);
    half.clear();
    EXPECT_EQ(half.valid_steps(), 0);
    // 24 = 4·2·3 elements, all zero after clear.
    EXPECT_EQ(engine::core::read_tensor_f16_as_f32(h.tensor), std::vector<float>(24, 0.0f));
}

TEST(TransformerKVCache, RefusedImportLeavesTheCacheAsItWas) {
    CpuTensors t;
    std::vector<LogicalTensor> keys, values;
    for (int i = 0; i < 3; ++i) {
        keys.push_back(add(t, GGML_TYPE_F32, {1, 4, 1, 2}));
        values.push_back(add(t, GGML_TYPE_F32, {1, 4, 1, 2}));
    }
    t.allocate();
    TransformerKVCache cache(4, 2, keys, values);
    const auto layer = [](int64_t n, float base) {
        return TransformerKVCacheLayerState{n, rows_of(n, 2, base), rows_of(n, 2, base + 10)};
    };
    // The valid import every refusal below is measured against: end 5, 3 steps in each of the 3
    // layers.
    TransformerKVCacheState good{5, {layer(3, 1), layer(3, 2), layer(3, 3)}};
    cache.import_state(good);
    const auto before = CpuTensors::floats(keys[0].tensor);
    // Layer 0 claims 2 steps while the others claim 3.
    auto inconsistent = good;
    inconsistent.current_end = 9;
    inconsistent.layers[0] = layer(2, 7);
    auto short_values = good;
    short_values.layers[2].values.pop_back();
    auto wrong_size = good;
    // Claims 3 steps while carrying only 2 rows.
    wrong_size.layers[2] = {3, rows_of(2, 2, 0), rows_of(2, 2, 0)};
    TransformerKVCacheState two_layers{1, {layer(1, 0), layer(1, 0)}};
    // 5 steps exceed the capacity of 4.
    TransformerKVCacheState too_long{1, {layer(5, 0), layer(5, 0), layer(5, 0)}};
    expect_errors({
        {"layers", [&] { cache.import_state(two_layers); },
         "TransformerKVCache state layer count does not match cache layer count"},
        {"consistency", [&] { cache.import_state(inconsistent); },
         "TransformerKVCache requires consistent valid_steps across all layers"},
        {"kv sizes", [&] { cache.import_state(short_values); }, "TransformerKVCache source key/value sizes must match"},
        {"size", [&] { cache.import_state(wrong_size); },
         "TransformerKVCache source tensors do not match valid_steps * step_elems"},
        {"capacity", [&] { cache.import_state(too_long); },
         "TransformerKVCache state valid_steps exceeds cache capacity"},
    });
    // Counters, tensor data and the exported rows all still reflect the good import.
    EXPECT_EQ(cache.current_end(), 5);
    EXPECT_EQ(cache.valid_steps(), 3);
    EXPECT_EQ(CpuTensors::floats(keys[0].tensor), before);
    const auto round = cache.export_state();
    for (size_t l = 0; l < 3; ++l) EXPECT_EQ(round.layers[l].keys, good.layers[l].keys) << l;
}

TEST(TransformerBatchedKVCache, PaddedLayoutRoundTripsUnequalLengths) {
    CpuTensors t;
    const int64_t S = 4, B = 2, E = 3;
    const auto k = add(t, GGML_TYPE_F32, {B, S, 1, E});
    const auto v = add(t, GGML_TYPE_F32, {B, S, 1, E});
    t.allocate();
    TransformerBatchedKVCache cache(S, B, E, {k}, {v});
    // Sequences of 2 and 1 rows, each block padded to 2 rows.
    TransformerBatchedKVCacheState state;
    state.batch_size = B;
    state.current_end_by_batch = {5, 7};
    state.valid_steps_by_batch = {2, 1};
    // Each sequence block is padded to the largest valid length, 2 rows. Rows tagged 1 and 2 form
    // sequence 0, row 3 is sequence 1's only valid row, and row 4 is padding.
    state.layers = {{2, rows_of(4, E, 1.0f), rows_of(4, E, 11.0f)}};
    cache.import_state(state);
    // The scalar counters report the maximum over sequences: 2 steps and end 7.
    EXPECT_EQ(cache.valid_steps(), 2);
    EXPECT_EQ(cache.current_end(), 7);
    const auto stored = CpuTensors::floats(k.tensor);
    // Sequence 1 slot 0 starts at element (1 * 4 + 0) * 3 = 12 and holds block 1's first row (base + 2).
    EXPECT_EQ(stored[0], 1.0f);
    // Element 3 is sequence 0, slot 1, which holds row 2.
    EXPECT_EQ(stored[3], 2.0f);
    EXPECT_EQ(stored[12], 3.0f);
    EXPECT_EQ(stored[15], 0.0f);  // the padding row is not copied
    // One append advances every sequence's end and valid count by one.
    cache.direct_append(1);
    EXPECT_EQ(cache.current_end_by_batch(), (std::vector<int64_t>{6, 8}));
    EXPECT_EQ(cache.valid_steps_by_batch(), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(cache.current_end(), 8);

    // Export, then import into a fresh cache: the same sequences come back.
    CpuTensors t2;
    const auto k2 = add(t2, GGML_TYPE_F32, {B, S, 1, E});
    const auto v2 = add(t2, GGML_TYPE_F32, {B, S, 1, E});
    t2.allocate();
    TransformerBatchedKVCache fresh(S, B, E, {k2}, {v2});
    const auto exported = cache.export_state();
    // Export pads each sequence to the new maximum of 3 valid rows: 2·3·3 floats.
    ASSERT_EQ(exported.layers[0].keys.size(), static_cast<size_t>(B * 3 * E));
    fresh.import_state(exported);
    EXPECT_EQ(CpuTensors::floats(k2.tensor), CpuTensors::floats(k.tensor));
    EXPECT_EQ(fresh.valid_steps_by_batch(), cache.valid_steps_by_batch());
    EXPECT_EQ(fresh.export_state().layers[0].values, exported.layers[0].values);
}

TEST(TransformerBatchedKVCache, RefusalsChangeNothing) {
    CpuTensors t;
    const auto k = add(t, GGML_TYPE_F32, {2, 2, 1, 3});
    const auto v = add(t, GGML_TYPE_F32, {2, 2, 1, 3});
    t.allocate();
    // Two steps, two sequences, three elements per row; a full padded state is 2·2·3 = 12 floats.
    TransformerBatchedKVCache cache(2, 2, 3, {k}, {v});
    TransformerBatchedKVCacheState base;
    base.batch_size = 2;
    base.valid_steps_by_batch = {2, 1};
    base.layers = {{2, rows_of(4, 3, 1.0f), rows_of(4, 3, 1.0f)}};
    // 9 floats is 3 rows of 3, while the padded layout needs 12.
    auto compact = base;  // unpadded blocks: 3 rows in place of 4
    compact.layers[0].keys.resize(9);
    compact.layers[0].values.resize(9);
    auto over = base;
    // Sequence 1's 3 steps exceed the capacity of 2.
    over.valid_steps_by_batch = {2, 3};
    auto batch = base;
    batch.batch_size = 3;
    auto sizes = base;
    sizes.current_end_by_batch = {1};
    auto negative = base;
    negative.valid_steps_by_batch = {2, -1};
    auto counts = base;
    counts.valid_steps_by_batch = {2};
    auto layers = base;
    layers.layers.push_back(base.layers[0]);
    auto uneven = base;  // the sequences say 2 rows, the layer 1
    uneven.layers[0].valid_steps = 1;
    // A cache over tensors of other sizes, and over tensors without storage.
    TransformerBatchedKVCache longer(3, 2, 3, {k}, {v});
    CpuTensors unallocated;
    // These tensors are added but their set is never allocated, giving the no-storage refusal.
    const auto k_loose = add(unallocated, GGML_TYPE_F32, {2, 2, 1, 3});
    const auto v_loose = add(unallocated, GGML_TYPE_F32, {2, 2, 1, 3});
    TransformerBatchedKVCache loose(2, 2, 3, {k_loose}, {v_loose});
    expect_errors({
        {"by-batch counts", [&] { cache.import_state(counts); },
         "TransformerBatchedKVCache valid_steps_by_batch size mismatch"},
        {"layer count", [&] { cache.import_state(layers); },
         "TransformerBatchedKVCache state layer count does not match cache layer count"},
        {"uneven layers", [&] { cache.import_state(uneven); },
         "TransformerBatchedKVCache requires consistent valid_steps across all layers"},
        {"tensor size", [&] { longer.import_state(base); },
         "TransformerBatchedKVCache cache tensor size or type does not match the cache"},
        {"no storage", [&] { loose.import_state(base); },
         "TransformerBatchedKVCache cache tensors are not allocated on a backend buffer"},
        {"ctor layers", [&] { TransformerBatchedKVCache(2, 2, 3, {k}, {}); },
         "TransformerBatchedKVCache key/value layer counts must match"},
        {"compact", [&] { cache.import_state(compact); },
         "TransformerBatchedKVCache source tensors do not match batch * valid_steps * row_elems"},
        {"capacity", [&] { cache.import_state(over); },
         "TransformerBatchedKVCache state valid_steps exceeds cache capacity"},
        {"batch", [&] { cache.import_state(batch); },
         "TransformerBatchedKVCache state batch size does not match cache batch size"},
        {"ends", [&] { cache.import_state(sizes); }, "TransformerBatchedKVCache current_end_by_batch size mismatch"},
        {"negative", [&] { cache.import_state(negative); }, "TransformerBatchedKVCache row valid_steps is invalid"},
        {"append", [&] { cache.direct_append(3); }, "TransformerBatchedKVCache direct append exceeds cache capacity"},
        {"ctor", [&] { TransformerBatchedKVCache(0, 2, 3, {k}, {v}); },
         "TransformerBatchedKVCache requires positive cache_steps, batch_size, and row_elems"},
    });
    // After every refusal the cache is still empty and its 12 key floats are still zero.
    EXPECT_EQ(cache.valid_steps(), 0);
    EXPECT_EQ(cache.current_end(), 0);
    EXPECT_TRUE(cache.valid_steps_by_batch().empty());
    EXPECT_EQ(CpuTensors::floats(k.tensor), std::vector<float>(12, 0.0f));
}

}  // namespace
