// A CPU backend with one ggml context whose tensors live in a backend buffer.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace engine::assets::testing {

// Owns a CPU backend, a ggml context that stores only tensor headers, and one buffer holding every
// tensor's data. Tensors are added first; allocate() is then called once, before any data is
// written or read.
class CpuTensors {
public:
    CpuTensors() {
        backend_ = ggml_backend_cpu_init();
        // The third field (no_alloc) is true, so the context holds headers for up to 64 tensors
        // and their data goes in the backend buffer.
        ggml_init_params params{64 * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(params);
    }
    ~CpuTensors() {
        // The buffer exists only after allocate() succeeds, so it is freed only if it was created.
        if (buffer_) ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
        ggml_backend_free(backend_);
    }
    CpuTensors(const CpuTensors&) = delete;
    CpuTensors& operator=(const CpuTensors&) = delete;

    // Logical dims, outermost first.
    ggml_tensor* add(ggml_type type, std::vector<std::int64_t> dims) {
        std::int64_t ne[4] = {1, 1, 1, 1};
        // Reverses the dimensions into ggml order, where ne[0] is innermost: {2, 256} becomes ne =
        // {256, 2, 1, 1}.
        for (std::size_t i = 0; i < dims.size(); ++i) ne[i] = dims[dims.size() - 1 - i];
        return ggml_new_tensor(ctx_, type, static_cast<int>(dims.size()), ne);
    }
    void allocate() {
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        if (!buffer_) throw std::runtime_error("test backend allocation failed");
        // Zeroes the buffer so that tensors which are never written read back as zeros.
        ggml_backend_buffer_clear(buffer_, 0);
    }
    static std::vector<std::uint8_t> bytes(const ggml_tensor* t) {
        std::vector<std::uint8_t> out(ggml_nbytes(t));
        ggml_backend_tensor_get(t, out.data(), 0, out.size());
        return out;
    }
    static std::vector<float> floats(const ggml_tensor* t) {
        std::vector<float> out(ggml_nelements(t));
        // Reads four bytes per element, so this suits F32 tensors only.
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * 4);
        return out;
    }
    ggml_context* ctx() const { return ctx_; }
    ggml_backend_t backend() const { return backend_; }

private:
    ggml_backend_t backend_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

}  // namespace engine::assets::testing
