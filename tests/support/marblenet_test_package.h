// Synthetic MarbleNet VAD packages for the tests: seeded random weights with
// the checkpoint's tensor names and layout, the sidecar configuration and a
// labels file, and an independent plain-loop reference of the whole model
// (features, encoder with unfolded batch norms, probabilities, segments).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "models/marblenet_vad/marblenet_config.h"
#include "runtime/task_records.h"

namespace engine::models::marblenet_vad::testing {

// filters, repeat, kernel, stride, dilation, residual, separable.
using TestBlock = MarbleNetJasperBlockConfig;

struct TestModelSpec {
    std::int64_t sample_rate = 16000;
    std::int64_t n_mels = 16;
    std::int64_t n_fft = 256;
    double window_size = 0.015;   // 240 samples
    double window_stride = 0.01;  // 160 samples
    std::int64_t pad_to = 0;
    std::int64_t num_classes = 2;
    std::vector<TestBlock> blocks;
    // Stored dtype of the convolution and decoder weights ("F32", "F16", "BF16").
    std::string weight_dtype = "F32";
    std::uint32_t seed = 7;
};

// Separable (stride 2), separable with residual and a depthwise kernel of 32,
// regular with dilation and residual, then a 1x1 regular block.
TestModelSpec small_model_spec();

struct TestTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> values;  // exactly the stored values
};

struct TestModel {
    TestModelSpec spec;
    std::map<std::string, TestTensor> tensors;
    std::int64_t hop() const;
    std::int64_t win() const;
    std::int64_t total_stride() const;
    const std::vector<float>& get(const std::string& name) const { return tensors.at(name).values; }
};

TestModel make_test_model(const TestModelSpec& spec);

// The sidecar configuration text, labels_file "labels.txt".
std::string test_config_json(const TestModelSpec& spec);
// Writes the weights file, "<stem>_config.json" and "labels.txt" into `dir`;
// returns the weights path.
std::filesystem::path write_test_package(const TestModel& model, const std::filesystem::path& dir,
                                         const std::string& weights_file = "marblenet_vad.safetensors");
// Writes only the tensors (all of them unless `skip` names one).
void write_test_weights(const TestModel& model, const std::filesystem::path& path, const std::string& skip = "");

// Deterministic test audio: quiet noise with louder tone bursts.
std::vector<float> test_audio(std::int64_t samples, std::int32_t sample_rate, std::uint32_t seed = 3);

// Frame-major log-mel features of mono audio at the model's rate.
std::vector<float> reference_features(const TestModel& model, const std::vector<float>& mono);
// Frame-major logits [frames][classes] of frame-major features.
std::vector<float> reference_logits(const TestModel& model, const std::vector<float>& features,
                                    std::int64_t& output_frames);
std::vector<float> reference_probabilities(const std::vector<float>& logits, std::int64_t classes);
// Segments in samples at `caller_rate` for audio of `audio_frames` frames.
std::vector<runtime::TextSegment> reference_segments(const TestModel& model, const std::vector<float>& probabilities,
                                                     float threshold, std::int32_t caller_rate,
                                                     std::int64_t audio_frames);
// A threshold in the widest gap between the middle probabilities, so that
// rounding differences cannot move a frame across it.
float separating_threshold(std::vector<float> probabilities);

}  // namespace engine::models::marblenet_vad::testing
