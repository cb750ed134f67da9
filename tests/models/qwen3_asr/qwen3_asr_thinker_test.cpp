/*
 * Checks the Qwen3 ASR thinker's ggml graphs against a plain reference decoder built from the same
 * generated tensors. A Package writes a test package to a temporary directory and loads its
 * assets, make_runtime loads the weights on one shared CPU backend, and the prefill, decode and
 * classify graphs are built on that runtime. A prefill run returns the last position's logits and
 * a key/value state; a decode graph imports that state and then steps one id at a time.
 * Qwen3ASRThinker wraps these graphs for greedy generation with stop ids and for per-position
 * classification. The tests compare logits and ids with the reference within a tolerance for each
 * weight type, and they pin graph reuse, the position limit and each refused request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "models/qwen3_asr/qwen3_asr_thinker.h"
#include "support/error_text.h"
#include "support/qwen3_asr_test_package.h"
#include "support/qwen_decoder_reference.h"
#include "support/temp_dir.h"

namespace {

using namespace engine::models::qwen3_asr;
using engine::assets::TensorStorageType;
using engine::runtime::BackendKind;
using engine::runtime::BackendOptions;
using engine::runtime::ExecutionBackend;
using engine::test::error_of;
using engine::test::qwen3_asr_test_token_id;
using engine::test::Qwen3ASRTestPackageOptions;
using engine::test::QwenReferenceDecoder;
using engine::test::TempDir;

// Arena size given to every graph and thinker built here.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kArena = 16 * kMiB;

// Thinker sizes whose matrices all take 32-wide quantisation blocks.
Qwen3ASRTestPackageOptions tiny_options() {
    Qwen3ASRTestPackageOptions o;
    o.output_dim = 32;
    o.text_layers = 2;
    o.text_heads = 2;
    // One key/value head of 16 values, so each layer caches 16 keys per step.
    o.text_kv_heads = 1;
    o.text_head_dim = 16;
    o.text_intermediate = 64;
    return o;
}

// The same thinker sizes in an aligner package, whose output head has 64 classes instead of the
// vocabulary.
Qwen3ASRTestPackageOptions aligner_options() {
    Qwen3ASRTestPackageOptions o = tiny_options();
    o.model_type = "qwen3_forced_aligner";
    o.family = "qwen3_forced_aligner";
    return o;
}

// Keeps the options so reference_of can rebuild the reference from the same tensors.
struct Package {
    TempDir dir;
    Qwen3ASRTestPackageOptions options;
    std::shared_ptr<const Qwen3ASRAssets> assets;

    explicit Package(Qwen3ASRTestPackageOptions o) : options(std::move(o)) {
        engine::test::write_qwen3_asr_test_package(dir.path(), options);
        reload();
    }
    void reload() { assets = load_qwen3_asr_assets(dir.path(), options.family); }
    // Replaces the generation configuration's stop ids.
    void set_stop_ids(const std::vector<std::int32_t>& ids) {
        std::string list;
        // Joins with commas, so {999999, 42} gives "999999,42".
        for (std::int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
        dir.write("generation_config.json", R"({"eos_token_id":[)" + list + R"(],"max_new_tokens":512})");
        // The tests build a new thinker after each call so that it reads the reloaded assets.
        reload();
    }
};

ExecutionBackend& cpu_backend() {
    // Built on first use and shared by every test in this file.
    static ExecutionBackend backend(BackendOptions{BackendKind::Cpu, 0, 2});
    return backend;
}

std::shared_ptr<const ThinkerWeightsRuntime> make_runtime(const Package& p,
                                                          TensorStorageType type = TensorStorageType::native) {
    // 64 MiB weight context; type is the storage type the weights are loaded as.
    return std::make_shared<const ThinkerWeightsRuntime>(p.assets, &cpu_backend(), 64 * kMiB, type);
}

std::unique_ptr<Qwen3ASRThinker> make_thinker(const Package& p) {
    return make_qwen3_asr_thinker(p.assets, &cpu_backend(), kArena, kArena, 64 * kMiB, TensorStorageType::native);
}

// ---- reference side ----

struct Reference {
    QwenReferenceDecoder decoder;
    // Row of id starts at id * hidden.
    std::vector<float> embed;  // [vocab, hidden]
};

Reference reference_of(const Qwen3ASRTestPackageOptions& o) {
    // Rebuilds the tensors from the options the package was written with; the flat or nested
    // layout picks the name prefix, and a tied flat package reuses the embedding as output.
    auto tensors = engine::test::qwen3_asr_test_tensors(o);
    const std::string prefix = o.flat_layout ? "model.language_model" : "thinker.model";
    Reference r;
    QwenReferenceDecoder& m = r.decoder;
    m.hidden = o.output_dim;
    m.heads = o.text_heads;
    m.kv_heads = o.text_kv_heads;
    m.head_dim = o.text_head_dim;
    m.intermediate = o.text_intermediate;
    m.eps = 1e-6;
    m.theta = 1000000.0;
    const auto take = [&](const std::string& name) { return tensors.at(name).values; };
    for (std::int64_t i = 0; i < o.text_layers; ++i) {
        const std::string l = prefix + ".layers." + std::to_string(i);
        m.layers.push_back({take(l + ".input_layernorm.weight"), take(l + ".self_attn.q_proj.weight"),
                            take(l + ".self_attn.k_proj.weight"), take(l + ".self_attn.v_proj.weight"),
                            take(l + ".self_attn.o_proj.weight"), take(l + ".self_attn.q_norm.weight"),
                            take(l + ".self_attn.k_norm.weight"), take(l + ".post_attention_layernorm.weight"),
                            take(l + ".mlp.gate_proj.weight"), take(l + ".mlp.up_proj.weight"),
                            take(l + ".mlp.down_proj.weight")});
    }
    m.norm = take(prefix + ".norm.weight");
    r.embed = take(prefix + ".embed_tokens.weight");
    const bool tied = o.flat_layout && o.tie_word_embeddings;
    m.output = tied ? r.embed : take(o.flat_layout ? "lm_head.weight" : "thinker.lm_head.weight");
    // Output rows: the vocabulary, or 64 classes for an aligner, e.g. 64 × 32 values / 32 hidden =
    // 64.
    m.outputs = static_cast<std::int64_t>(m.output.size()) / m.hidden;
    return r;
}

struct Request {
    ThinkerPrompt prompt;
    AudioEmbeddings audio;
};

// A prompt of `length` ids with `audio_tokens` placeholders from position 3.
Request make_request(std::int64_t hidden, std::int64_t length = 10, std::int64_t audio_tokens = 3) {
    Request r;
    const auto pad = static_cast<std::int32_t>(qwen3_asr_test_token_id("<|audio_pad|>"));
    for (std::int64_t i = 0; i < length; ++i) {
        const bool audio = i >= 3 && i < 3 + audio_tokens;
        // Text ids (37i + 11) mod 256 stay below 256: i = 0, 1, 2 give 11, 48, 85, and with the
        // default three audio tokens positions 3 to 5 are placeholders.
        r.prompt.token_ids.push_back(audio ? pad : static_cast<std::int32_t>((37 * i + 11) % 256));
        if (audio) r.prompt.audio_positions.push_back(static_cast<std::int32_t>(i));
        r.prompt.attention_mask.push_back(1);
    }
    r.audio.tokens = audio_tokens;
    r.audio.hidden = hidden;
    // Audio rows are filled row by row, row a covering values a*hidden to (a+1)*hidden.
    for (std::int64_t i = 0; i < audio_tokens * hidden; ++i) r.audio.values.push_back(0.8f * std::sin(0.7f * i + 0.3f));
    return r;
}

// Reference logits of every position of the prompt followed by `ids`.
std::vector<float> reference_logits(const Reference& r, const Request& q, const std::vector<std::int32_t>& ids) {
    const std::int64_t hidden = r.decoder.hidden;
    std::vector<std::int32_t> tokens = q.prompt.token_ids;
    // Teacher ids are appended so one run gives logits for every position, row-major as
    // [positions, outputs].
    tokens.insert(tokens.end(), ids.begin(), ids.end());
    std::vector<float> x;
    for (std::int32_t id : tokens)
        x.insert(x.end(), r.embed.begin() + id * hidden, r.embed.begin() + (id + 1) * hidden);
    // Each placeholder's embedding is overwritten with the next audio row, in placeholder order.
    for (std::size_t a = 0; a < q.prompt.audio_positions.size(); ++a) {
        std::copy_n(q.audio.values.begin() + static_cast<std::ptrdiff_t>(a * hidden), hidden,
                    x.begin() + q.prompt.audio_positions[a] * hidden);
    }
    std::vector<std::int32_t> positions(tokens.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i);
    return engine::test::qwen_reference_logits(r.decoder, x, positions);
}

std::vector<float> row(const std::vector<float>& logits, std::int64_t index, std::int64_t width) {
    // Row index of a row-major [rows, width] matrix.
    return {logits.begin() + index * width, logits.begin() + (index + 1) * width};
}

// Lowest index of the largest value, and its lead over the runner-up.
std::int32_t argmax(const std::vector<float>& v, float* margin = nullptr) {
    std::size_t best = 0;
    // Strict > keeps the first of equal values; with a single value the margin is infinite.
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[best]) best = i;
    if (margin != nullptr) {
        float second = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < v.size(); ++i)
            if (i != best) second = std::max(second, v[i]);
        *margin = v[best] - second;
    }
    return static_cast<std::int32_t>(best);
}

// Greedy reference ids (no stop) with each step's top-2 margin.
std::vector<std::int32_t> reference_greedy(const Reference& r, const Request& q, int steps,
                                           std::vector<float>& margins) {
    std::vector<std::int32_t> ids;
    for (int s = 0; s < steps; ++s) {
        // Each step reruns the whole sequence so far.
        const std::vector<float> logits = reference_logits(r, q, ids);
        // Row of the last id so far: prompt length plus ids minus one.
        const auto last = static_cast<std::int64_t>(q.prompt.token_ids.size() + ids.size()) - 1;
        float margin = 0;
        ids.push_back(argmax(row(logits, last, r.decoder.outputs), &margin));
        margins.push_back(margin);
    }
    return ids;
}

void expect_near(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                 const std::string& label) {
    ASSERT_EQ(actual.size(), expected.size()) << label;
    float worst = 0;
    // Largest absolute difference over all values.
    for (std::size_t i = 0; i < actual.size(); ++i) worst = std::max(worst, std::fabs(actual[i] - expected[i]));
    EXPECT_LE(worst, tolerance) << label;
}

// Prefill of the prompt, then one decode step per teacher id, each compared
// with the reference logits of the whole sequence.
void expect_teacher_forced(const Package& p, TensorStorageType type, float tolerance, const std::string& label) {
    const Reference ref = reference_of(p.options);
    const Request q = make_request(ref.decoder.hidden);
    // 300 % 256 is 44.
    const std::vector<std::int32_t> teacher{65, 66, 300 % 256, 7};
    const std::vector<float> expected = reference_logits(ref, q, teacher);
    const auto P = static_cast<std::int64_t>(q.prompt.token_ids.size());
    const std::int64_t width = ref.decoder.outputs;

    auto runtime = make_runtime(p, type);
    auto prefill = make_thinker_prefill_graph(runtime, P, q.audio.tokens, kArena);
    ThinkerPrefillOutput out = prefill->run(q.prompt.token_ids, q.audio.values, q.prompt.audio_positions);
    // Prefill returns only the last position's logits, compared with row P - 1.
    expect_near(out.logits, row(expected, P - 1, width), tolerance, label + " prefill");
    ASSERT_EQ(out.state.layers.size(), 2u);
    EXPECT_EQ(out.state.current_end, P);
    EXPECT_EQ(out.state.layers[1].valid_steps, P);
    // One key head of 16 values per step gives P × 16 keys per layer.
    EXPECT_EQ(out.state.layers[1].keys.size(), static_cast<std::size_t>(P * 16));

    // The cache holds exactly the prompt and the four teacher ids.
    auto decode = make_thinker_decode_graph(runtime, P + static_cast<std::int64_t>(teacher.size()), kArena);
    decode->import_state(out.state);
    // Node count before stepping; the same count afterwards shows the steps kept the built graph.
    const int nodes = ggml_graph_n_nodes(const_cast<ggml_cgraph*>(decode->graph()));
    for (std::size_t j = 0; j < teacher.size(); ++j) {
        const std::vector<float>& logits = decode->step(teacher[j]);
        expect_near(logits, row(expected, P + static_cast<std::int64_t>(j), width), tolerance,
                    label + " step " + std::to_string(j));
    }
    EXPECT_EQ(decode->cache().valid_steps(), P + static_cast<std::int64_t>(teacher.size()));
    EXPECT_EQ(ggml_graph_n_nodes(const_cast<ggml_cgraph*>(decode->graph())), nodes);
}

// ---- tests ----

TEST(Qwen3ASRThinker, DecodeStepsEqualReferenceOfWholeSequence) {
    Package p(tiny_options());
    // F32 weights, held to the tightest tolerance.
    expect_teacher_forced(p, TensorStorageType::native, 2e-4f, "f32");
}

TEST(Qwen3ASRThinker, StoredAndConvertedWeightTypesStayWithinTolerance) {
    struct Case {
        const char* dtype;
        TensorStorageType type;
        float tolerance;
    };
    // F16 and BF16 weights are kept as stored, F32 weights are converted to q8_0, and the
    // tolerances widen with the precision lost.
    for (const Case& c : {Case{"F16", TensorStorageType::native, 2e-2f}, Case{"BF16", TensorStorageType::native, 8e-2f},
                          Case{"F32", TensorStorageType::q8_0, 8e-2f}}) {
        Qwen3ASRTestPackageOptions o = tiny_options();
        o.dtype = c.dtype;
        Package p(o);
        expect_teacher_forced(p, c.type, c.tolerance,
                              std::string(c.dtype) + (c.type == TensorStorageType::q8_0 ? " q8_0" : ""));
    }
}

TEST(Qwen3ASRThinker, GreedyIdsMatchReferenceAndStopAtPlantedStopId) {
    Package p(tiny_options());
    const Reference ref = reference_of(p.options);
    const Request q = make_request(ref.decoder.hidden);
    std::vector<float> margins;
    const std::vector<std::int32_t> greedy = reference_greedy(ref, q, 10, margins);
    // Ids are compared while the reference's choice is clear.
    std::size_t clear = 0;
    while (clear < greedy.size() && margins[clear] > 1e-3f) ++clear;
    ASSERT_GE(clear, 3u);

    // With stop ids the sequence never produces, generation runs to the budget.
    p.set_stop_ids({-1});
    auto thinker = make_thinker(p);
    // Budget of clear ids, all produced since -1 never occurs.
    const std::vector<std::int32_t> ids = thinker->generate(q.prompt, q.audio, static_cast<std::int64_t>(clear));
    EXPECT_EQ(ids, std::vector<std::int32_t>(greedy.begin(), greedy.begin() + static_cast<std::ptrdiff_t>(clear)));

    // A stop id planted at the last id that first appears at its step ends
    // generation exactly there, without the stop id.
    std::size_t stop_at = 0;
    // Takes the last clear step whose id is new at that step, so generation cannot meet it
    // earlier: greedy 7, 7, 9, 7 gives step 2.
    for (std::size_t k = 1; k < clear; ++k) {
        if (std::find(greedy.begin(), greedy.begin() + static_cast<std::ptrdiff_t>(k), greedy[k]) ==
            greedy.begin() + static_cast<std::ptrdiff_t>(k)) {
            stop_at = k;
        }
    }
    ASSERT_GT(stop_at, 0u) << "the reference repeats one id; pick another seed";
    // 999999 is never produced, so the stop list holds more than one id.
    p.set_stop_ids({999999, greedy[stop_at]});
    thinker = make_thinker(p);
    // Budget 10 exceeds stop_at, so the stop id ends generation; the ids before it all lie within
    // the clear steps.
    EXPECT_EQ(thinker->generate(q.prompt, q.audio, 10),
              std::vector<std::int32_t>(greedy.begin(), greedy.begin() + static_cast<std::ptrdiff_t>(stop_at)));
    // A budget of one selects from the prefill logits alone.
    EXPECT_EQ(thinker->generate(q.prompt, q.audio, 1), std::vector<std::int32_t>{greedy[0]});
    p.set_stop_ids({greedy[0]});
    // When the first id is a stop id nothing is returned.
    EXPECT_TRUE(make_thinker(p)->generate(q.prompt, q.audio, 1).empty());
}

TEST(Qwen3ASRThinker, GraphsAreReusedWhileTheyFitAndRebuiltOtherwise) {
    Package p(tiny_options());
    p.set_stop_ids({-1});
    auto thinker = make_thinker(p);
    const Request q = make_request(32);
    const std::vector<std::int32_t> first = thinker->generate(q.prompt, q.audio, 6);
    const ThinkerPrefillGraph* prefill = thinker->prefill_graph();
    const ThinkerDecodeGraph* decode = thinker->decode_graph();
    ASSERT_NE(decode, nullptr);
    // Cache of the 10-id prompt plus the 6 new ids.
    EXPECT_EQ(decode->cache_steps(), 16);

    // A larger budget rebuilds the decode graph with exactly the needed cache.
    const std::vector<std::int32_t> longer = thinker->generate(q.prompt, q.audio, 9);
    EXPECT_EQ(thinker->prefill_graph(), prefill);
    // 10 + 9; the prefill graph is kept since the prompt length is unchanged.
    EXPECT_EQ(thinker->decode_graph()->cache_steps(), 19);
    // Selection is greedy, so the longer run starts with the same six ids.
    EXPECT_EQ(std::vector<std::int32_t>(longer.begin(), longer.begin() + 6), first);
    // A shorter budget reuses the larger graph and gives the same ids.
    decode = thinker->decode_graph();
    EXPECT_EQ(thinker->generate(q.prompt, q.audio, 6), first);
    EXPECT_EQ(thinker->decode_graph(), decode);

    // Another prompt length rebuilds the prefill graph; a prompt without
    // audio placeholders runs with one-row audio inputs that are never read.
    const Request plain = make_request(32, 7, 0);
    const std::vector<std::int32_t> ids = thinker->generate(plain.prompt, plain.audio, 4);
    EXPECT_EQ(thinker->prefill_graph()->audio_tokens(), 0);
    EXPECT_EQ(ids.size(), 4u);
    const Reference ref = reference_of(p.options);
    std::vector<float> margins;
    const std::vector<std::int32_t> expected = reference_greedy(ref, plain, 4, margins);
    // The first id is compared only when the reference's choice is clear.
    if (margins[0] > 1e-3f) {
        EXPECT_EQ(ids[0], expected[0]);
    }
}

TEST(Qwen3ASRThinker, BudgetMayReachMaxPositionEmbeddings) {
    Package p(tiny_options());
    const Request q = make_request(32);
    const Reference ref = reference_of(p.options);
    std::vector<float> margins;
    const std::vector<std::int32_t> greedy = reference_greedy(ref, q, 1, margins);
    p.set_stop_ids({greedy[0]});  // stops at once, whatever the budget
    auto thinker = make_thinker(p);
    const auto P = static_cast<std::int64_t>(q.prompt.token_ids.size());
    // P + (4096 - P) = 4096 positions is accepted, and generation ends at once because the first
    // id is a stop id.
    EXPECT_TRUE(thinker->generate(q.prompt, q.audio, 4096 - P).empty());
    // One more position, 4097, is refused.
    EXPECT_EQ(error_of([&] { thinker->generate(q.prompt, q.audio, 4097 - P); }),
              "Qwen3 ASR thinker request exceeds max_position_embeddings");
}

TEST(Qwen3ASRThinker, ClassifyMatchesReferenceAtEveryPosition) {
    Package p(aligner_options());
    const Reference ref = reference_of(p.options);
    ASSERT_EQ(ref.decoder.outputs, 64);
    // The audio block ends at the last position: its row replaces the last embedding.
    const Request q = make_request(ref.decoder.hidden, 9, 6);
    ASSERT_EQ(q.prompt.audio_positions.back(), 8);
    const std::vector<float> logits = reference_logits(ref, q, {});
    auto thinker = make_thinker(p);
    // One class per prompt position, compared with the reference's argmax where its margin is
    // clear.
    const std::vector<std::int32_t> ids = thinker->classify(q.prompt, q.audio);
    ASSERT_EQ(ids.size(), q.prompt.token_ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        float margin = 0;
        const std::int32_t expected = argmax(row(logits, static_cast<std::int64_t>(i), 64), &margin);
        if (margin > 1e-3f) {
            EXPECT_EQ(ids[i], expected) << "position " << i;
        }
    }
    const ThinkerClassifyGraph* graph = thinker->classify_graph();
    // The same prompt again keeps the classify graph.
    EXPECT_EQ(thinker->classify(q.prompt, q.audio), ids);
    EXPECT_EQ(thinker->classify_graph(), graph);
}

TEST(Qwen3ASRThinker, RefusesBadRequests) {
    Package p(aligner_options());  // classify_num 64 < vocabulary
    auto thinker = make_thinker(p);
    const Request good = make_request(32);
    // Copies the good request and applies one edit.
    const auto with = [&](auto edit) {
        Request r = good;
        edit(r);
        return r;
    };
    const Request empty = with([](Request& r) { r.prompt.token_ids.clear(); });
    const Request hidden = with([](Request& r) { r.audio.hidden = 16; });
    const Request tokens = with([](Request& r) { r.audio.tokens = 2; });
    const Request values = with([](Request& r) { r.audio.values.pop_back(); });
    // 10 equals the prompt length, one past the last position.
    const Request position = with([](Request& r) { r.prompt.audio_positions[1] = 10; });
    const Request negative = with([](Request& r) { r.prompt.audio_positions[0] = -1; });
    const Request unknown = with([](Request& r) { r.prompt.token_ids[0] = 100000; });
    const Request nan = with([](Request& r) { r.audio.values[5] = std::nanf(""); });
    // Only the last position's logits: its audio row is the prompt's last.
    Request last = make_request(32, 6, 3);
    last.audio.values.back() = std::numeric_limits<float>::infinity();
    struct Case {
        const char* label;
        const Request* request;
        bool classify;
        std::int64_t budget;
        std::string message;
    };
    const std::string splice = "Qwen3 ASR audio embedding ";
    const std::string vocabulary = "Qwen3 ASR thinker token id 100000 is outside the vocabulary of 264 tokens";
    // Classify cases carry budget 0, which only generate reads.
    for (const Case& c : {
             Case{"empty", &empty, false, 4, "Qwen3 ASR thinker prompt is empty"},
             Case{"empty classify", &empty, true, 0, "Qwen3 ASR thinker classification prompt is empty"},
             Case{"budget", &good, false, 0, "Qwen3 ASR max_new_tokens must be positive"},
             Case{"hidden", &hidden, false, 4, splice + "hidden size mismatch"},
             Case{"tokens", &tokens, true, 0, splice + "token count does not match prompt placeholders"},
             Case{"values", &values, false, 4, splice + "value count mismatch"},
             Case{"position", &position, false, 4, "Qwen3 ASR audio placeholder position out of range"},
             Case{"negative position", &negative, true, 0, "Qwen3 ASR audio placeholder position out of range"},
             Case{"id", &unknown, false, 4, vocabulary},
             Case{"id classify", &unknown, true, 0, vocabulary},
             Case{"non-finite", &nan, false, 4, "Qwen3 ASR thinker produced non-finite logits"},
             Case{"non-finite classify", &nan, true, 0, "Qwen3 ASR thinker produced non-finite logits"},
             Case{"non-finite last classify", &last, true, 0, "Qwen3 ASR thinker produced non-finite logits"},
         }) {
        const auto run = [&] {
            if (c.classify) {
                thinker->classify(c.request->prompt, c.request->audio);
            } else {
                thinker->generate(c.request->prompt, c.request->audio, c.budget);
            }
        };
        EXPECT_EQ(error_of(run), c.message) << c.label;
    }
    // A 4097-id prompt is refused for its length, although it still has good's three audio
    // positions and no audio rows.
    EXPECT_EQ(error_of([&] {
                  thinker->classify(with([](Request& r) { r.prompt.token_ids.assign(4097, 5); }).prompt,
                                    AudioEmbeddings{{}, 0, 32});
              }),
              "Qwen3 ASR thinker classification request exceeds max_position_embeddings");
}

TEST(Qwen3ASRThinker, GeneratedIdsBeyondTheVocabularyAreRefused) {
    // An aligner head (64 classes) widened past the vocabulary: the greedy id
    // must not reach the embedding lookup of the next step.
    Package p(aligner_options());
    auto runtime = make_runtime(p);
    // A fresh 12-step decode graph with no imported state.
    auto decode = make_thinker_decode_graph(runtime, 12, kArena);
    // 264 is one past the last vocabulary id; the step is refused and the cache stays empty.
    EXPECT_EQ(error_of([&] { decode->step(264); }),
              "Qwen3 ASR thinker token id 264 is outside the vocabulary of 264 tokens");
    EXPECT_EQ(decode->cache().valid_steps(), 0);
}

TEST(Qwen3ASRThinker, DecodeCacheRefusesAStepWhenFull) {
    Package p(tiny_options());
    auto runtime = make_runtime(p);
    const Request q = make_request(32);
    const auto P = static_cast<std::int64_t>(q.prompt.token_ids.size());
    auto prefill = make_thinker_prefill_graph(runtime, P, q.audio.tokens, kArena);
    // Room for exactly one step after the prompt.
    auto decode = make_thinker_decode_graph(runtime, P + 1, kArena);
    decode->import_state(prefill->run(q.prompt.token_ids, q.audio.values, q.prompt.audio_positions).state);
    // The one step that fits returns logits for all 264 vocabulary ids.
    EXPECT_EQ(decode->step(5).size(), 264u);
    EXPECT_EQ(error_of([&] { decode->step(5); }), "Qwen3 ASR thinker decode cache exhausted");
    // The refused step adds nothing to the cache.
    EXPECT_EQ(decode->cache().valid_steps(), P + 1);
}

TEST(Qwen3ASRThinker, GraphBuildsCheckTheirSizes) {
    Package p(tiny_options());
    auto runtime = make_runtime(p);
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { make_thinker_prefill_graph(runtime, 0, 0, kArena); },
         "Qwen3 ASR thinker prefill requires positive prompt length"},
        {[&] { make_thinker_prefill_graph(runtime, 3, 4, kArena); },
         "Qwen3 ASR thinker prefill audio token count is invalid"},
        {[&] { make_thinker_classify_graph(runtime, 3, -1, kArena); },
         "Qwen3 ASR thinker classification audio token count is invalid"},
        {[&] { make_thinker_decode_graph(runtime, 0, kArena); },
         "Qwen3 ASR thinker decode requires positive cache length"},
        {[&] {
             // Graph built for four ids, run with three.
             make_thinker_prefill_graph(runtime, 4, 0, kArena)->run({1, 2, 3}, {}, {});
         },
         "Qwen3 ASR thinker prefill token id count mismatch"},
        {[&] {
             // One audio token but no audio values.
             make_thinker_classify_graph(runtime, 4, 1, kArena)->run({1, 2, 3, 4}, {}, {0});
         },
         "Qwen3 ASR thinker classification audio embedding size mismatch"},
        {[&] {
             // One 32-value audio row but no placeholder position.
             make_thinker_prefill_graph(runtime, 4, 1, kArena)->run({1, 2, 3, 4}, std::vector<float>(32), {});
         },
         "Qwen3 ASR thinker prefill audio position count mismatch"},
    };
    for (const auto& [build, message] : cases) EXPECT_EQ(error_of(build), message);
    // An arena too small for the graph is refused before ggml could run out of room.
    const std::string small = error_of([&] { make_thinker_decode_graph(runtime, 8, 1024); });
    EXPECT_EQ(small.rfind("Qwen3 ASR thinker decode graph arena is too small", 0), 0u) << small;
}

TEST(Qwen3ASRThinkerWeights, QuantisedTypeAppliesToMatricesOnly) {
    Package p(tiny_options());
    auto runtime = make_runtime(p, TensorStorageType::q8_0);
    const ThinkerWeights& w = runtime->weights();
    EXPECT_EQ(w.store->name(), "qwen3_asr.thinker.weights");
    // q8_0 applies to the embedding, the output head and each projection, while the norms stay
    // F32.
    EXPECT_EQ(w.embed_tokens.tensor->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(w.output.tensor->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(w.norm.tensor->type, GGML_TYPE_F32);
    ASSERT_EQ(w.layers.size(), 2u);
    for (const ThinkerLayerWeights& l : w.layers) {
        for (const auto* m : {&l.q_proj, &l.k_proj, &l.v_proj, &l.o_proj, &l.gate_proj, &l.up_proj, &l.down_proj})
            EXPECT_EQ(m->tensor->type, GGML_TYPE_Q8_0);
        for (const auto* n : {&l.input_layernorm, &l.q_norm, &l.k_norm, &l.post_attention_layernorm})
            EXPECT_EQ(n->tensor->type, GGML_TYPE_F32);
    }
}

TEST(Qwen3ASRThinkerWeights, FlatTiedPackageUsesTheEmbeddingAsOutput) {
    Qwen3ASRTestPackageOptions o = tiny_options();
    o.flat_layout = true;
    o.tie_word_embeddings = true;
    Package p(o);
    auto runtime = make_runtime(p);
    // The tied output is the embedding tensor itself, and the logits still match the reference.
    EXPECT_EQ(runtime->weights().output.tensor, runtime->weights().embed_tokens.tensor);
    expect_teacher_forced(p, TensorStorageType::native, 2e-4f, "flat tied");

    // The aligner's 64 classes cannot come from a tied embedding of 264 rows.
    Qwen3ASRTestPackageOptions a = aligner_options();
    a.flat_layout = true;
    a.tie_word_embeddings = true;
    Package aligner(a);
    // 64 outputs cannot share a 264-row embedding.
    EXPECT_EQ(error_of([&] { make_runtime(aligner); }),
              "Qwen3 ASR tied output embedding requires output_size == vocab_size");
}

TEST(Qwen3ASRThinkerWeights, RefusesBadRuntimesAndPackages) {
    Package p(tiny_options());
    EXPECT_EQ(error_of([&] { ThinkerWeightsRuntime(nullptr, &cpu_backend(), kArena, TensorStorageType::native); }),
              "Qwen3 ASR thinker weights runtime requires assets");
    EXPECT_EQ(error_of([&] { ThinkerWeightsRuntime(p.assets, nullptr, kArena, TensorStorageType::native); }),
              "Qwen3 ASR thinker backend is not initialized");
    const std::string small =
        error_of([&] { ThinkerWeightsRuntime(p.assets, &cpu_backend(), 4096, TensorStorageType::native); });
    EXPECT_EQ(small.rfind("Qwen3 ASR thinker weight context is too small", 0), 0u) << small;

    // A copy with freshly loaded resources and the package's config and weights, so config fields
    // can be edited without touching p.
    auto edited = std::make_shared<Qwen3ASRAssets>(
        Qwen3ASRAssets{load_qwen3_asr_resources(p.dir.path()), p.assets->config, p.assets->weights});
    edited->config.text.num_key_value_heads = 0;
    EXPECT_EQ(error_of([&] { ThinkerWeightsRuntime(edited, &cpu_backend(), kArena, TensorStorageType::native); }),
              "Qwen3 ASR thinker attention config is invalid");
    edited->config.text.num_key_value_heads = 1;
    edited->config.text.num_hidden_layers = 100000;
    EXPECT_EQ(error_of([&] { ThinkerWeightsRuntime(edited, &cpu_backend(), kArena, TensorStorageType::native); }),
              "Qwen3 ASR text config num_hidden_layers must be between 1 and 256, got 100000");
    // Three layers in the config but two in the package: the first missing tensor of layer 2 is
    // reported.
    edited->config.text.num_hidden_layers = 3;  // the package has two
    EXPECT_EQ(error_of([&] { ThinkerWeightsRuntime(edited, &cpu_backend(), kArena, TensorStorageType::native); }),
              "missing tensor: thinker.model.layers.2.self_attn.q_proj.weight");
}

TEST(Qwen3ASRThinker, GreedySelection) {
    const float nan = std::nanf("");
    struct Case {
        std::vector<float> logits;
        std::int32_t expected;
    };
    // Ties go to the lowest index; a NaN first value is returned while a later NaN is passed over;
    // -infinity loses to any finite value.
    for (const Case& c : {Case{{0.1f, 0.9f, 0.3f}, 1}, Case{{2.0f, 5.0f, 5.0f, 1.0f}, 1}, Case{{nan, 3.0f, 4.0f}, 0},
                          Case{{1.0f, nan, 0.5f}, 0}, Case{{-INFINITY, -3.0f}, 1}}) {
        EXPECT_EQ(select_greedy_token(c.logits), c.expected);
    }
    EXPECT_EQ(error_of([] { select_greedy_token({}); }), "Qwen3 ASR thinker cannot select from empty logits");
    // True only when the id is in the stop list.
    EXPECT_TRUE(is_qwen3_asr_stop_id({151645, 151643}, 151643));
    EXPECT_FALSE(is_qwen3_asr_stop_id({151645}, 0));
}

}  // namespace
