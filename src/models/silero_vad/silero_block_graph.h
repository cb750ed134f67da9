// The offline path of the Silero network: a cached graph that computes a block
// of consecutive 512-sample windows of one stream at once. The convolutional
// front end (STFT, magnitude, four convolutions) and the LSTM input projection
// do not depend on the recurrent state, so they run for the whole block as
// batched matrix products; only the recurrence (recurrent projection, gates,
// cell and hidden update) runs window after window inside the graph, and the
// decoder runs batched again over every window's hidden state.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <memory>

#include "models/silero_vad/silero_runtime.h"

namespace engine::models::silero_vad {

struct SileroBlockGraph {
    // Weights in the layout the block's matrix products want, computed once
    // at build: zero rows and channels bring the STFT filters to 260 rows and
    // the first convolution to 144 input channels, sizes the tiled matrix
    // product accepts.
    ggml_context* weight_context = nullptr;
    ggml_backend_buffer_t weight_buffer = nullptr;
    // Tensors that keep their memory across computations: the block's input
    // windows, the state it starts from and the state after every window.
    ggml_context* io_context = nullptr;
    ggml_backend_buffer_t io_buffer = nullptr;
    // The graph's own tensors, placed by a graph allocator once at build.
    ggml_context* graph_context = nullptr;
    ggml_gallocr_t allocator = nullptr;
    ggml_cgraph* graph = nullptr;
    std::int64_t windows = 0;
    ggml_tensor* input = nullptr;        // [windows][576]: 64 samples of context, then the window
    ggml_tensor* hidden_in = nullptr;    // [128]
    ggml_tensor* cell_in = nullptr;      // [128]
    ggml_tensor* hidden_all = nullptr;   // [windows][128]: hidden state after each window
    ggml_tensor* cell_all = nullptr;     // [windows][128]: cell state after each window
    ggml_tensor* probability = nullptr;  // [windows]

    SileroBlockGraph() = default;
    ~SileroBlockGraph();
    SileroBlockGraph(const SileroBlockGraph&) = delete;
    SileroBlockGraph& operator=(const SileroBlockGraph&) = delete;
};

// Builds and allocates the graph of `windows` consecutive windows on `backend`.
std::unique_ptr<SileroBlockGraph> build_silero_block_graph(const SileroBackendWeights& weights, ggml_backend_t backend,
                                                           std::int64_t windows);

}  // namespace engine::models::silero_vad
