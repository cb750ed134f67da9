/*
 * Tests the shared session base. They cover the prepared-flag lifecycle and its message, backend
 * creation from SessionOptions and its errors, and a GraphExecutor that reuses a graph across
 * runs. They also check that a failed prepare through the C API leaves the session unprepared.
 * FlakySession pairs the base with the offline session interface, so the C entry point drives a
 * real prepare that can succeed and then fail.
 */
#include <gtest/gtest.h>

#include <ggml.h>

#include <stdexcept>
#include <string>

#include "api/handles.h"
#include "korvel.h"
#include "runtime/session_base.h"
#include "runtime/voice_session.h"

namespace engine::runtime {
namespace {

TEST(SessionBase, PreparedFlagAndLabels) {
    RuntimeSessionBase base(SessionOptions{});
    try {
        // The message is a fixed prefix followed by the caller's label.
        base.require_prepared("Test VAD run()");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "session prepare() must be called before Test VAD run()");
    }
    base.mark_prepared();
    EXPECT_NO_THROW(base.require_prepared("x"));
    // begin_prepare clears the flag, so a prepare that throws part way leaves the session
    // unprepared.
    base.begin_prepare();
    EXPECT_FALSE(base.is_prepared());

    CapacityError error("too long");
    // CapacityError must be catchable as std::runtime_error and keep its text.
    const std::runtime_error& as_runtime = error;
    EXPECT_STREQ(as_runtime.what(), "too long");
}

TEST(SessionBase, BackendFromOptions) {
    SessionOptions options;
    options.backend.threads = 0;  // not applied, still a usable backend
    RuntimeSessionBase cpu(options);
    EXPECT_EQ(cpu.backend().kind(), BackendKind::Cpu);
    EXPECT_TRUE(cpu.backend().is_cpu());
    // The CPU backend reports no valid memory info.
    EXPECT_FALSE(cpu.backend().memory_info().valid);

    options.backend.kind = BackendKind::Best;
    options.backend.threads = 2;
    RuntimeSessionBase best(options);
    // Best resolves to a concrete backend kind when the session is built.
    EXPECT_NE(best.backend().kind(), BackendKind::Best);  // the kind actually created

    ExecutionBackend moved(std::move(best.backend()));
    EXPECT_NE(moved.handle(), nullptr);
    // Moving the backend leaves the session's copy with a null handle.
    EXPECT_EQ(best.backend().handle(), nullptr);
}

// Backend creation errors pass through the session constructor unchanged.
TEST(SessionBase, UnusableBackendFailsConstruction) {
    const struct {
        BackendKind kind;
        int32_t device;
        std::string message_start;
    } cases[] = {
        {BackendKind::Vulkan, -1, "Vulkan backend requested with negative device index"},
        {BackendKind::Cuda, 0, "CUDA backend requested but it is not registered in this build (available: "},
        {static_cast<BackendKind>(42), 0, "Unsupported backend type"},
    };
    for (const auto& c : cases) {
        SessionOptions options;
        options.backend.kind = c.kind;
        options.backend.device = c.device;
        try {
            RuntimeSessionBase session(options);
            ADD_FAILURE() << c.message_start;
        } catch (const std::runtime_error& e) {
            // rfind at position 0 is a prefix test, needed because the CUDA message goes on to
            // list the backends that are available.
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        }
    }
}

// out = a * b + a, computed through the executor on the session's backend.
TEST(SessionBase, GraphExecutorReusesAndRebuildsGraphs) {
    RuntimeSessionBase session(SessionOptions{});
    GraphExecutor& executor = session.graph_executor();
    // A null context and output are rejected.
    EXPECT_THROW(executor.run(nullptr, nullptr, 0, 0), std::runtime_error);

    // With no_alloc true the context holds only metadata for up to 16 tensors plus a graph of up
    // to 32768 nodes; tensor data lives on the backend and is set with ggml_backend_tensor_set.
    ggml_init_params params{16 * ggml_tensor_overhead() + ggml_graph_overhead_custom(32768, false), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* out = ggml_add(ctx, ggml_mul(ctx, a, b), a);
    ggml_set_input(a);
    ggml_set_input(b);
    ggml_set_output(out);

    auto run_with = [&](float scale) {
        const float av[4] = {1, 2, 3, 4};
        const float bv[4] = {scale, scale, scale, scale};
        executor.run(ctx, out, 1, 3);  // allocates on the first call; inputs may be clobbered
        ggml_backend_tensor_set(a, av, 0, sizeof av);
        ggml_backend_tensor_set(b, bv, 0, sizeof bv);
        // This second call computes the graph and returns the elapsed time in milliseconds.
        const double ms = executor.run(ctx, out, 0, 0);
        EXPECT_GE(ms, 0.0);
        float result[4];
        ggml_backend_tensor_get(out, result, 0, sizeof result);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(result[i], av[i] * scale + av[i]);
    };
    run_with(2.0f);
    ggml_tensor* a_data = a;
    run_with(-1.0f);
    EXPECT_EQ(a, a_data);
    executor.invalidate();
    ggml_free(ctx);
}

// A session on the base whose prepare fails after a first success.
class FlakySession : public RuntimeSessionBase, public IOfflineVoiceTaskSession {
public:
    FlakySession() : RuntimeSessionBase(SessionOptions{}) {}
    std::string family() const override { return "flaky"; }
    VoiceTaskKind task() const override { return VoiceTaskKind::Vad; }
    RunMode mode() const override { return RunMode::Offline; }
    void prepare(const RequestContract& contract) override {
        // Any "fail" option makes prepare throw before mark_prepared, after an earlier call has
        // already succeeded.
        if (contract.options.count("fail")) throw std::runtime_error("bad contract");
        mark_prepared();
    }
    VoiceTaskResult run(const VoiceTaskRequest&) override {
        require_prepared("Flaky run()");
        return {};
    }
};

TEST(SessionBase, FailedPrepareThroughTheInterfaceRevokesThePreparedFlag) {
    korvel_session handle;
    handle.session = std::make_unique<FlakySession>();
    auto& session = dynamic_cast<FlakySession&>(*handle.session);
    // A null request prepares with an empty contract and returns 0.
    ASSERT_EQ(korvel_session_prepare(&handle, nullptr), 0);
    EXPECT_TRUE(session.is_prepared());

    korvel_request request;
    request.request.options["fail"] = "1";
    // The exception from prepare comes back as code 4, and the session must be left unprepared so
    // the following run throws.
    EXPECT_EQ(korvel_session_prepare(&handle, &request), 4);
    EXPECT_FALSE(session.is_prepared());
    EXPECT_THROW(session.run({}), std::runtime_error);
}

}  // namespace
}  // namespace engine::runtime
