// Computing graphs on a backend, reusable CPU plans, and the check that a
// backend supports every node of a graph.
#pragma once

#include <ggml-backend.h>

#include <cstdint>

namespace engine::core {

// A CPU graph plan with the backend it was made on; owns the plan.
class GraphPlanHandle {
public:
    GraphPlanHandle() = default;
    GraphPlanHandle(ggml_backend_graph_plan_t plan, ggml_backend_t backend) : plan(plan), backend(backend) {}
    GraphPlanHandle(GraphPlanHandle&& other) noexcept;
    GraphPlanHandle& operator=(GraphPlanHandle&& other) noexcept;
    GraphPlanHandle(const GraphPlanHandle&) = delete;
    GraphPlanHandle& operator=(const GraphPlanHandle&) = delete;
    ~GraphPlanHandle() { reset(); }

    // Frees the plan (when plan and backend are both set) and empties the handle.
    void reset();
    bool empty() const { return plan == nullptr; }

    ggml_backend_graph_plan_t plan = nullptr;
    ggml_backend_t backend = nullptr;
};

// ggml status of computing the graph (through the plan when one is given);
// -1 for a null backend or graph. Never throws.
std::int32_t compute_backend_graph(ggml_backend_t backend, ggml_cgraph* graph, ggml_backend_graph_plan_t plan);

// A plan for a graph on a CPU backend; null for any other backend.
ggml_backend_graph_plan_t create_cpu_graph_plan(ggml_backend_t backend, ggml_cgraph* graph);
void free_graph_plan(ggml_backend_t backend, ggml_backend_graph_plan_t& plan);

// Computes through the handle's plan when it holds one, else on `backend`.
std::int32_t compute_graph_with_plan(ggml_backend_t backend, ggml_cgraph* graph, const GraphPlanHandle& handle);
// Replaces the handle's plan with a new one for the graph on a CPU backend;
// false (and an empty handle) for any other backend.
bool rebuild_cpu_graph_plan(ggml_backend_t backend, ggml_cgraph* graph, GraphPlanHandle& handle);

// Throws naming the first node the backend cannot compute.
void check_backend_graph_support(ggml_backend_t backend, ggml_cgraph* graph, const char* label);

}  // namespace engine::core
