/*
 * Checks the lookup modules. It checks that embedding-style modules return the requested table
 * rows, that greedy decoding returns per-step argmax indices as i32, and that the VAD gate
 * thresholds energy values. All lookup variants read the same id list, so their flattened outputs
 * share one expected vector, except the quantised codebook, whose reference uses the table after a
 * round trip through q8_0. The error test covers bad configs, index types and ranks, table shapes
 * and types, and logits and energy ranks.
 */
#include <gtest/gtest.h>

#include "nn/lookup_modules.h"
#include "support/nn_graph_harness.h"
#include "support/nn_test_util.h"

namespace {

using namespace engine::nn;
using korvel_test::expect_near_all;
using korvel_test::NnGraphHarness;
using korvel_test::random_values;

TEST(LookupModules, EmbeddingsMatchTableRows) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    // D = 32 keeps each table row a whole number of q8_0 blocks.
    const int64_t N = 40, D = 32;
    const auto table = random_values(N * D, 1000);
    // Ids include both ends of the table (0 and 39) and a repeated id (7) to check duplicates.
    const std::vector<int32_t> ids = {3, 0, 39, 7, 7, 12, 1, 2, 38, 5};
    // [2, 5] ids give a [2, 5, D] output.
    const LogicalTensor idx = h.input_i32({2, 5}, ids);
    const LogicalTensor w = h.input({N, D}, table);
    const LogicalTensor wq = h.input({N, D}, table, GGML_TYPE_Q8_0);
    const LogicalTensor e = EmbeddingModule(EmbeddingConfig(N, D)).build(ctx, idx, w);
    EXPECT_EQ(e.shape, (TensorShape{2, 5, D}));
    // The pitch and energy modules receive the same ids as rank 1 [10] and rank 3 [1, 2, 5], so
    // flattened they match the embedding output.
    const LogicalTensor pitch = PitchEmbedModule(IndexedEmbeddingConfig(N, D)).build(ctx, h.input_i32({10}, ids), w);
    const LogicalTensor energy =
        EnergyEmbedModule::build(IndexedEmbeddingConfig(N, D), ctx, h.input_i32({1, 2, 5}, ids), w);
    // Looks up rows of the q8_0 table, so the expected rows come from stored_q.
    const LogicalTensor code = CodebookLookupModule::build(IndexedEmbeddingConfig(N, D), ctx, idx, wq);
    const auto out = h.run({e, pitch, energy, code});
    std::vector<float> expected, expected_q;
    const auto stored_q = korvel_test::round_trip(table, GGML_TYPE_Q8_0, D);
    // One table row per id, in id order.
    for (int32_t id : ids)
        for (int64_t d = 0; d < D; ++d) {
            expected.push_back(table[id * D + d]);
            expected_q.push_back(stored_q[id * D + d]);
        }
    expect_near_all(out[0], expected, 0, "embedding");
    expect_near_all(out[1], expected, 0, "pitch");
    expect_near_all(out[2], expected, 0, "energy");
    expect_near_all(out[3], expected_q, 1e-6f, "quantised codebook");
}

TEST(LookupModules, GreedyDecodeAndGate) {
    for (int64_t batch : {1, 2}) {
        NnGraphHarness h;
        const int64_t steps = 3, vocab = 7;
        const auto logits = random_values(batch * steps * vocab, 1100 + batch);
        // The logits are [batch, steps, vocab], and the ids come back as i32 [batch, steps].
        const LogicalTensor ids = GreedyDecodeModule::build(h.ctx(), h.input({batch, steps, vocab}, logits));
        EXPECT_EQ(ids.type, GGML_TYPE_I32);
        EXPECT_EQ(ids.shape, (TensorShape{batch, steps}));
        // With threshold 0.5, the gate gives 0 for 0.5, 1 for 0.51, 0 for -1 and 1 for 3, so only
        // values strictly above the threshold pass. Batch 1 uses the first two values.
        const std::vector<float> energy = {0.5f, 0.51f, -1.0f, 3.0f};
        const LogicalTensor gate =
            VADGateModule(VADGateConfig{0.5f})
                .build(h.ctx(), h.input({batch, 2}, {energy.begin(), energy.begin() + 2 * batch}));
        const auto out = h.run({ids, gate});
        std::vector<float> expected;
        // Index of the largest logit in each row; std::max_element picks the first one on ties.
        for (int64_t r = 0; r < batch * steps; ++r)
            expected.push_back(
                static_cast<float>(std::max_element(logits.begin() + r * vocab, logits.begin() + (r + 1) * vocab) -
                                   (logits.begin() + r * vocab)));
        expect_near_all(out[0], expected, 0, "argmax");
        expect_near_all(out[1], batch == 1 ? std::vector<float>{0, 1} : std::vector<float>{0, 1, 0, 1}, 0, "gate");
    }
}

TEST(LookupModules, Errors) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const LogicalTensor w = h.input({10, 4}, random_values(40, 1));
    // Float values in the shape of valid indices, so only the index type check fails.
    const LogicalTensor f_idx = h.input({2, 5}, random_values(10, 1));
    // Rank 4 lies outside the 1 to 3 range accepted for indices.
    const LogicalTensor idx4 = h.input_i32({1, 1, 2, 2}, {0, 1, 2, 3});
    const LogicalTensor idx = h.input_i32({2}, {0, 1});
    korvel_test::expect_errors({
        {"config", [] { EmbeddingConfig c(0, 4); }, "EmbeddingConfig dimensions must be positive"},
        {"indexed config", [] { IndexedEmbeddingConfig c(4, 0); },
         "IndexedEmbeddingConfig dimensions must be positive"},
        {"index type", [&] { EmbeddingModule::build(EmbeddingConfig(10, 4), ctx, f_idx, w); },
         "Embedding indices must be GGML_TYPE_I32"},
        {"index rank", [&] { EmbeddingModule::build(EmbeddingConfig(10, 4), ctx, idx4, w); },
         "indices rank mismatch: expected between 1 and 3, got 4"},
        {"table shape", [&] { EmbeddingModule::build(EmbeddingConfig(12, 4), ctx, idx, w); },
         "weight shape mismatch: expected [12, 4], got [10, 4]"},
        {"table type",
         [&] {
             // EmbeddingConfig(2, 2) matches the [2, 2] table shape, so only the i32 table type is
             // rejected.
             EmbeddingModule::build(EmbeddingConfig(2, 2), ctx, idx, h.input_i32({2, 2}, {0, 1, 2, 3}));
         },
         "EmbeddingModule does not support table type i32"},
        {"output shape rank", [] { embedding_output_shape(TensorShape{}, 4); },
         "Embedding indices rank must be between 1 and 3"},
        {"logits rank", [&] { GreedyDecodeModule::build(ctx, w); },
         "logits rank mismatch: expected between 3 and 3, got 2"},
        {"energy rank", [&] { VADGateModule::build({0.5f}, ctx, idx4); },
         "energy rank mismatch: expected between 2 and 2, got 4"},
    });
}

}  // namespace
