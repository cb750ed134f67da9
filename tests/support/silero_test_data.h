// Shared data of the Silero VAD tests: the bundled weights, the speech/pause
// fixture, a CPU backend and an independent plain-loop forward pass.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assets/tensor_source.h"

namespace engine::models::silero_vad::testing {

std::filesystem::path silero_model_dir();
std::filesystem::path silero_model_file();
std::filesystem::path speech_pause_wav();
// Mono 16 kHz samples of the fixture.
const std::vector<float>& speech_pause_samples();

// One-thread CPU backend, freed with the holder.
struct CpuBackend {
    CpuBackend();
    ~CpuBackend();
    CpuBackend(const CpuBackend&) = delete;
    CpuBackend& operator=(const CpuBackend&) = delete;
    ggml_backend_t handle = nullptr;
};

// The network written out as loops over the checkpoint tensors.
class ReferenceSilero {
public:
    explicit ReferenceSilero(assets::TensorSource& source);
    void reset();
    // One 512-sample chunk; carries context and state like the runtime.
    float step(const float* chunk);

private:
    std::vector<float> stft_, w1_, b1_, w2_, b2_, w3_, b3_, w4_, b4_, wih_, whh_, bih_, bhh_, wf_, bf_;
    std::vector<float> hidden_, cell_, context_;
};

}  // namespace engine::models::silero_vad::testing
