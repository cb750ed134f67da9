#pragma once

// A small harness for ggml graph tests on the CPU backend: tensors live in a
// no-alloc context, are allocated in one backend buffer once the graph is
// built, and the graph is computed with a chosen thread count.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-ext.h"
#include "ggml.h"

namespace korvel_test {

class CpuGraph {
public:
    CpuGraph() {
        ggml_init_params params{ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true};
        ctx_ = ggml_init(params);
        backend_ = ggml_backend_cpu_init();
    }
    ~CpuGraph() {
        if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
        ggml_backend_free(backend_);
        ggml_free(ctx_);
    }
    CpuGraph(const CpuGraph&) = delete;
    CpuGraph& operator=(const CpuGraph&) = delete;

    ggml_context* ctx() const { return ctx_; }
    ggml_backend_t backend() const { return backend_; }

    // Builds the graph of the outputs and allocates every tensor of the context.
    void build(std::initializer_list<ggml_tensor*> outputs) {
        graph_ = ggml_new_graph(ctx_);
        for (ggml_tensor* out : outputs) ggml_build_forward_expand(graph_, out);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        ASSERT_NE(buffer_, nullptr);
    }

    void build(ggml_tensor* out) { build({out}); }

    // Computes on exactly `threads` threads: the busy-machine cap is off for the
    // call unless `busy_cap` is set.
    void compute(int threads, bool busy_cap = false) {
        ggml_backend_cpu_set_n_threads(backend_, threads);
        ggml_ext_set_busy_cap(busy_cap);
        const ggml_status status = ggml_backend_graph_compute(backend_, graph_);
        ggml_ext_set_busy_cap(true);
        ASSERT_EQ(status, GGML_STATUS_SUCCESS);
    }

    bool supports(const ggml_tensor* node) const { return ggml_backend_supports_op(backend_, node); }

    static void set_bytes(ggml_tensor* t, const void* data, size_t size) { ggml_backend_tensor_set(t, data, 0, size); }

    template <typename T>
    static void set(ggml_tensor* t, const std::vector<T>& v) {
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
    }

    template <typename T>
    static std::vector<T> get(const ggml_tensor* t) {
        std::vector<T> v(ggml_nbytes(t) / sizeof(T));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(T));
        return v;
    }

private:
    ggml_context* ctx_ = nullptr;
    ggml_backend_t backend_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
};

inline std::vector<float> random_floats(size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

}  // namespace korvel_test
