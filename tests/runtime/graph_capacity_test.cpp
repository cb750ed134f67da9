/*
 * Tests how a graph capacity is chosen for a request size. Two adapters answer capacity questions:
 * a discrete one over a sorted list of sizes, and a mapped one that calls a function.
 * select_graph_capacity picks a size by mode (fixed, tiered, grow, double) from what the lister
 * callback reports as prepared, and calls the preparer when its pick is not yet prepared.
 * select_graph_capacity_unprepared makes the same pick without preparing. PreparedGraphs supplies
 * both callbacks and records each call.
 */
#include "runtime/graph_capacity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace engine::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

// The graphs an owner has prepared, with a record of what it was asked to prepare.
struct PreparedGraphs {
    // Sizes the lister reports; the preparer appends here, so a later selection sees earlier
    // preparations.
    std::vector<std::int64_t> prepared;
    std::vector<std::int64_t> prepare_calls;
    std::vector<std::int64_t> map_calls;

    ListPreparedCallback lister() {
        // Captures this, so an adapter must not outlive the PreparedGraphs that built it.
        return [this] { return prepared; };
    }
    PrepareCallback preparer() {
        return [this](std::int64_t c) {
            prepare_calls.push_back(c);
            prepared.push_back(c);
        };
    }
    DiscreteGraphCapacityAdapter discrete(std::vector<std::int64_t> capacities) {
        return DiscreteGraphCapacityAdapter(std::move(capacities), lister(), preparer());
    }
    // default 64, fixed 256, capacity_for(n) = map(n)
    MappedGraphCapacityAdapter mapped(std::function<std::int64_t(std::int64_t)> map, std::int64_t fixed = 256,
                                      std::int64_t fallback = 64) {
        return MappedGraphCapacityAdapter(
            fallback, fixed,
            [this, map](std::int64_t n) {
                // Records n before mapping, which shows what size each mode asks the mapping for.
                map_calls.push_back(n);
                return map(n);
            },
            lister(), preparer());
    }
};

TEST(DiscreteGraphCapacity, ListAndLookups) {
    PreparedGraphs graphs;
    // Order and duplicates in the list don't matter: capacities come back sorted and unique, and
    // the smallest is both the default and the fixed capacity.
    DiscreteGraphCapacityAdapter adapter = graphs.discrete({512, 128, 512, 256});
    EXPECT_THAT(adapter.capacities(), ElementsAre(128, 256, 512));
    EXPECT_EQ(adapter.default_capacity(), 128);
    EXPECT_EQ(adapter.fixed_capacity(), 128);
    // capacity_for rounds up to the smallest listed size that fits: 200 gives 256, 512 gives
    // itself, and 513 fits none.
    EXPECT_EQ(adapter.capacity_for(200), 256);
    EXPECT_EQ(adapter.capacity_for(512), 512);
    EXPECT_THAT([&] { adapter.capacity_for(513); },
                ThrowsMessage<std::runtime_error>("request exceeds configured graph capacity"));
    EXPECT_THAT([&] { adapter.capacity_for(0); },
                ThrowsMessage<std::runtime_error>("graph capacity request size must be positive"));
    EXPECT_THAT([&] { adapter.prepare(300); },
                ThrowsMessage<std::runtime_error>("selected graph capacity is not configured"));
    adapter.prepare(256);
    EXPECT_THAT(graphs.prepare_calls, ElementsAre(256));

    EXPECT_THAT([&] { graphs.discrete({}); },
                ThrowsMessage<std::runtime_error>("discrete graph capacity list must not be empty"));
    EXPECT_THAT(
        [&] {
            graphs.discrete({0, 64});
        },
        ThrowsMessage<std::runtime_error>("discrete graph capacities must be positive"));
    // Null callbacks are accepted at construction; the failure appears only when list_prepared
    // calls the empty std::function.
    DiscreteGraphCapacityAdapter no_callbacks({8}, nullptr, nullptr);
    EXPECT_THROW(no_callbacks.list_prepared(), std::bad_function_call);

    EXPECT_EQ(find_capacity_at_least({4, 8}, 5), 8);
    EXPECT_THAT([] { find_capacity_at_least({}, 5); },
                ThrowsMessage<std::runtime_error>("graph capacity list must not be empty"));
    // first_capacity_at_least takes the first fitting entry in list order, not the smallest: in
    // {9, 4, 16} with 5, 9 comes before 16. With none fitting it returns 0.
    EXPECT_EQ(first_capacity_at_least({9, 4, 16}, 5), 9);
    EXPECT_EQ(first_capacity_at_least({1, 2}, 5), 0);
    // 2^62 - 1 doubles to 2^63 - 2, which still fits in int64; 2^62 would overflow, so it throws.
    EXPECT_EQ(double_graph_capacity_request(4611686018427387903), 9223372036854775806);
    EXPECT_THAT([] { double_graph_capacity_request(4611686018427387904); },
                ThrowsMessage<std::runtime_error>("graph capacity request size is too large to double"));
}

// Mode x prepared set x request size over a discrete {128, 256, 512} adapter.
TEST(SelectGraphCapacity, ModeByPreparedSetTable) {
    // Each row holds the mode, the sizes already prepared, the request, the expected pick, and the
    // sizes the pick should prepare.
    struct Row {
        GraphCapacityMode mode;
        std::vector<std::int64_t> prepared;
        std::int64_t request;
        std::int64_t chosen;
        std::vector<std::int64_t> prepare_calls;
    };
    using M = GraphCapacityMode;
    // Tiered prefers the smallest prepared graph that fits over the rounded-up size. Grow compares
    // only the largest prepared graph with the request. Double uses a prepared size that fits, or
    // else capacity_for of twice the request (200 becomes 400, which rounds up to 512). A request
    // of zero or less means no size, and the rows show what each mode picks then.
    const Row rows[] = {
        {M::Tiered, {512}, 100, 512, {}},  // a fitting prepared graph beats a smaller unprepared one
        {M::Tiered, {}, 100, 128, {128}},
        {M::Tiered, {128, 512, 256}, 200, 256, {}},  // the smallest fitting prepared one
        {M::Tiered, {128}, 300, 512, {512}},
        {M::Tiered, {512}, 0, 128, {128}},  // size not given: the default
        {M::Grow, {128, 512}, 300, 512, {}},
        {M::Grow, {128}, 300, 512, {512}},
        {M::Grow, {128, 256}, 100, 256, {}},  // only the largest prepared one is looked at
        {M::Grow, {256, 128}, 0, 256, {}},
        {M::Grow, {}, -5, 128, {128}},
        {M::Double, {}, 200, 512, {512}},  // capacity_for(400)
        {M::Double, {256}, 200, 256, {}},
        {M::Double, {128}, 0, 128, {}},
        {M::Fixed, {}, 100, 128, {128}},
        {M::Fixed, {128}, 0, 128, {}},
    };
    for (const Row& row : rows) {
        PreparedGraphs graphs;
        graphs.prepared = row.prepared;
        DiscreteGraphCapacityAdapter adapter = graphs.discrete({128, 256, 512});
        SCOPED_TRACE(graph_capacity_mode_name(row.mode) + " n=" + std::to_string(row.request));
        EXPECT_EQ(select_graph_capacity(row.mode, adapter, row.request), row.chosen);
        EXPECT_EQ(graphs.prepare_calls, row.prepare_calls);
        // The unprepared variant rejects sizes that are not positive, so those rows are skipped.
        // It must pick the same size and prepare nothing.
        if (row.request > 0) {
            // Restored because the first selection may have prepared a size.
            graphs.prepared = row.prepared;
            graphs.prepare_calls.clear();
            EXPECT_EQ(select_graph_capacity_unprepared(row.mode, adapter, row.request), row.chosen);
            EXPECT_THAT(graphs.prepare_calls, IsEmpty());
        }
    }
}

TEST(SelectGraphCapacity, FailuresAndMappedAdapters) {
    PreparedGraphs graphs;
    // The mapping adds one, so the result proves it was used: 300 doubles to 600 and maps to 601.
    MappedGraphCapacityAdapter doubling = graphs.mapped([](std::int64_t n) { return n + 1; });
    EXPECT_EQ(select_graph_capacity(GraphCapacityMode::Double, doubling, 300), 601);
    EXPECT_THAT(graphs.map_calls, ElementsAre(600));
    EXPECT_THAT(graphs.prepare_calls, ElementsAre(601));
    // Drops the 601 graph so the next call starts with nothing prepared.
    graphs.prepared.clear();
    EXPECT_THAT([&] { select_graph_capacity(GraphCapacityMode::Double, doubling, 4611686018427387904); },
                ThrowsMessage<std::runtime_error>("graph capacity request size is too large to double"));

    // The mapped adapter's fixed capacity is 256, so 300 exceeds it, while an unspecified size of
    // 0 gets 256.
    EXPECT_THAT([&] { select_graph_capacity(GraphCapacityMode::Fixed, doubling, 300); },
                ThrowsMessage<std::runtime_error>("request exceeds fixed graph capacity"));
    EXPECT_EQ(select_graph_capacity(GraphCapacityMode::Fixed, doubling, 0), 256);
    // A fixed capacity of 0 is accepted at construction and refused when fixed mode uses it.
    MappedGraphCapacityAdapter no_fixed = graphs.mapped([](std::int64_t n) { return n; }, 0);
    EXPECT_THAT([&] { select_graph_capacity(GraphCapacityMode::Fixed, no_fixed, 0); },
                ThrowsMessage<std::runtime_error>("fixed graph capacity must be positive"));

    // A faulty mapping is an error in every mode, never a graph smaller than its input.
    graphs.prepared.clear();
    graphs.prepare_calls.clear();
    // The mapping halves its input, so 100 maps to 50, below the request.
    MappedGraphCapacityAdapter too_small = graphs.mapped([](std::int64_t n) { return n / 2; });
    for (GraphCapacityMode mode : {GraphCapacityMode::Tiered, GraphCapacityMode::Grow}) {
        EXPECT_THAT([&] { select_graph_capacity(mode, too_small, 100); },
                    ThrowsMessage<std::runtime_error>("graph capacity selection is smaller than the request size"));
        EXPECT_THAT([&] { select_graph_capacity_unprepared(mode, too_small, 100); },
                    ThrowsMessage<std::runtime_error>("graph capacity selection is smaller than the request size"));
    }
    MappedGraphCapacityAdapter shrinking_double = graphs.mapped([](std::int64_t) { return 50; });
    EXPECT_THAT([&] { select_graph_capacity(GraphCapacityMode::Double, shrinking_double, 100); },
                ThrowsMessage<std::runtime_error>("graph capacity selection is smaller than the request size"));
    // With fallback 0 and a mapping that returns -1, neither a given nor a missing size yields a
    // positive pick.
    MappedGraphCapacityAdapter negative = graphs.mapped([](std::int64_t) { return -1; }, 256, 0);
    EXPECT_THAT([&] { select_graph_capacity(GraphCapacityMode::Tiered, negative, 10); },
                ThrowsMessage<std::runtime_error>("graph capacity selection must be positive"));
    EXPECT_THAT([&] { select_graph_capacity(GraphCapacityMode::Tiered, negative, 0); },
                ThrowsMessage<std::runtime_error>("graph capacity selection must be positive"));
    // None of the failed selections prepared a graph.
    EXPECT_THAT(graphs.prepare_calls, IsEmpty());

    EXPECT_THAT([&] { select_graph_capacity(GraphCapacityMode::Unsupported, doubling, 10); },
                ThrowsMessage<std::runtime_error>("graph capacity mode is unsupported"));
    // Each function reports an out-of-range mode value differently: the preparing one says the
    // pick is not positive, the unprepared one says the mode is unknown.
    EXPECT_THAT([&] { select_graph_capacity(static_cast<GraphCapacityMode>(7), doubling, 10); },
                ThrowsMessage<std::runtime_error>("graph capacity selection must be positive"));
    EXPECT_THAT([&] { select_graph_capacity_unprepared(static_cast<GraphCapacityMode>(7), doubling, 10); },
                ThrowsMessage<std::runtime_error>("unknown graph capacity mode"));
    EXPECT_THAT([&] { select_graph_capacity_unprepared(GraphCapacityMode::Tiered, doubling, 0); },
                ThrowsMessage<std::runtime_error>("graph capacity request size must be positive"));
}

TEST(GraphCapacityMode, NamesAndOption) {
    const char* names[] = {"fixed", "tiered", "grow", "double", "unsupported"};
    for (std::int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(parse_graph_capacity_mode(names[i]), static_cast<GraphCapacityMode>(i));
        EXPECT_EQ(graph_capacity_mode_name(static_cast<GraphCapacityMode>(i)), names[i]);
    }
    // Value 5 is past the named modes; it is named unknown rather than throwing.
    EXPECT_EQ(graph_capacity_mode_name(static_cast<GraphCapacityMode>(5)), "unknown");
    // Parsing is case-sensitive and does not trim, as the trailing space below also shows.
    EXPECT_THAT([] { parse_graph_capacity_mode("Fixed"); },
                ThrowsMessage<std::runtime_error>("unsupported graph capacity mode: Fixed"));
    // A missing key or an empty value keeps the given default.
    EXPECT_EQ(read_graph_capacity_mode({}, GraphCapacityMode::Grow), GraphCapacityMode::Grow);
    EXPECT_EQ(read_graph_capacity_mode({{"graph_capacity_mode", ""}}, GraphCapacityMode::Grow),
              GraphCapacityMode::Grow);
    EXPECT_EQ(read_graph_capacity_mode({{"graph_capacity_mode", "double"}}, GraphCapacityMode::Grow),
              GraphCapacityMode::Double);
    EXPECT_THAT(
        [] {
            read_graph_capacity_mode({{"graph_capacity_mode", "tiered "}}, GraphCapacityMode::Grow);
        },
        ThrowsMessage<std::runtime_error>("unsupported graph capacity mode: tiered "));
}

}  // namespace
}  // namespace engine::runtime
