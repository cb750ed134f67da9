// One tensor source used by several threads at once, as every model and
// session made from one weights file share it: reads, uploads and releases
// interleave freely and every read sees the stored values.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "assets/assets_test_util.h"
#include "assets/cpu_test_backend.h"
#include "assets/gguf_source.h"
#include "assets/gguf_test_file.h"
#include "assets/safetensors_format.h"
#include "assets/safetensors_source.h"
#include "assets/tensor_codec.h"

namespace engine::assets {
namespace {

using testing::CpuTensors;
using testing::ScratchDir;

std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.25f * static_cast<float>(i) - 3.0f;
    return v;
}

void hammer(TensorSource& source, const std::vector<float>& expected) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CpuTensors tensors;
            ggml_tensor* target = tensors.add(GGML_TYPE_F16, {4, 64});
            tensors.allocate();
            for (int round = 0; round < kRounds; ++round) {
                if (source.read_f32("w", std::vector<std::int64_t>{4, 64}) != expected) ++mismatches;
                source.upload(target, "w", TensorStorageType::f16, {4, 64});
                // Every other thread drops the mapping the others may be reading.
                if ((round + t) % 2 == 0) source.release();
            }
            if (CpuTensors::bytes(target) != f32_to_f16_bytes(expected)) ++mismatches;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(SharedTensorSource, ReadsUploadsAndReleasesFromManyThreads) {
    ScratchDir dir;
    const std::vector<float> values = ramp(4 * 64);
    write_safetensors_file(dir.file("w.safetensors"), {{"w", "F32", {4, 64}, f32_bytes(values)}});
    SafeTensorSource safetensors(dir.file("w.safetensors"));
    hammer(safetensors, values);

    testing::GgufBuilder().f32("w", {64, 4}, values).write(dir.file("w.gguf"));
    GgufTensorSource gguf(dir.file("w.gguf"));
    hammer(gguf, values);
}

}  // namespace
}  // namespace engine::assets
