/*
 * Runs ggml graphs on a backend, either directly or through a precomputed graph plan that only CPU
 * backends get, and checks before running that a backend supports every node of a graph.
 * GraphPlanHandle owns a plan together with the backend that made it, because freeing a plan needs
 * that backend. Moving a handle transfers both pointers and leaves the source empty, so at most
 * one handle frees a given plan. rebuild_cpu_graph_plan fills a handle; compute_graph_with_plan
 * then uses its plan, or computes on the passed backend when the handle is empty.
 */
#include "core/graph_compute.h"

#include <ggml.h>

#include <stdexcept>
#include <string>

#include "core/backend_selection.h"

namespace engine::core {

GraphPlanHandle::GraphPlanHandle(GraphPlanHandle&& other) noexcept : plan(other.plan), backend(other.backend) {
    other.plan = nullptr;
    other.backend = nullptr;
}

// The self check matters: without it, reset would free the very plan being assigned and leave the
// handle empty.
GraphPlanHandle& GraphPlanHandle::operator=(GraphPlanHandle&& other) noexcept {
    if (this != &other) {
        reset();
        plan = other.plan;
        backend = other.backend;
        other.plan = nullptr;
        other.backend = nullptr;
    }
    return *this;
}

void GraphPlanHandle::reset() {
    if (plan != nullptr && backend != nullptr) {
        ggml_backend_graph_plan_free(backend, plan);
    }
    plan = nullptr;
    backend = nullptr;
}

std::int32_t compute_backend_graph(ggml_backend_t backend, ggml_cgraph* graph, ggml_backend_graph_plan_t plan) {
    if (backend == nullptr || graph == nullptr) {
        return GGML_STATUS_FAILED;
    }
    // A plan is built from a graph and computed without it, so on this path `graph` is only
    // checked for null.
    if (plan != nullptr) {
        return ggml_backend_graph_plan_compute(backend, plan);
    }
    return ggml_backend_graph_compute(backend, graph);
}

ggml_backend_graph_plan_t create_cpu_graph_plan(ggml_backend_t backend, ggml_cgraph* graph) {
    if (backend == nullptr || graph == nullptr || !is_cpu_backend(backend)) {
        return nullptr;
    }
    return ggml_backend_graph_plan_create(backend, graph);
}

void free_graph_plan(ggml_backend_t backend, ggml_backend_graph_plan_t& plan) {
    if (plan != nullptr && backend != nullptr) {
        ggml_backend_graph_plan_free(backend, plan);
    }
    plan = nullptr;
}

std::int32_t compute_graph_with_plan(ggml_backend_t backend, ggml_cgraph* graph, const GraphPlanHandle& handle) {
    if (handle.plan != nullptr && handle.backend != nullptr) {
        return compute_backend_graph(handle.backend, graph, handle.plan);
    }
    return compute_backend_graph(backend, graph, nullptr);
}

bool rebuild_cpu_graph_plan(ggml_backend_t backend, ggml_cgraph* graph, GraphPlanHandle& handle) {
    // The reset comes first, so a handle that fails here is left empty instead of holding a plan
    // for an older graph.
    handle.reset();
    if (backend == nullptr || !is_cpu_backend(backend)) {
        return false;
    }
    ggml_backend_graph_plan_t plan = create_cpu_graph_plan(backend, graph);
    if (plan == nullptr) {
        return false;
    }
    handle.plan = plan;
    handle.backend = backend;
    return true;
}

void check_backend_graph_support(ggml_backend_t backend, ggml_cgraph* graph, const char* label) {
    if (backend == nullptr || graph == nullptr) {
        throw std::runtime_error("Cannot validate backend graph support for null backend or graph");
    }
    const int count = ggml_graph_n_nodes(graph);
    for (int i = 0; i < count; ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        // Null nodes are skipped instead of reported, and the first unsupported node ends the loop
        // with an exception.
        if (node == nullptr || ggml_backend_supports_op(backend, node)) {
            continue;
        }
        std::string op = ggml_op_name(node->op);
        // All unary ops share one op code, so the unary kind is appended after a slash to tell
        // them apart in the message.
        if (node->op == GGML_OP_UNARY) {
            op += "/";
            op += ggml_unary_op_name(ggml_get_unary_op(node));
        }
        const std::string name = node->name[0] != '\0' ? node->name : "<unnamed>";
        throw std::runtime_error(std::string(label != nullptr ? label : "graph") +
                                 " contains unsupported backend op '" + op + "' at node " + std::to_string(i) +
                                 " tensor '" + name + "'");
    }
}

}  // namespace engine::core
