/*
 * Exercises BackendWeightStore on a CPU backend. Weights are declared from a MemoryTensorSource or
 * from host floats, each getting a ggml type that depends on the store's kind, the requested
 * storage and the dims, and raw bytes can be queued for a declared tensor. A single upload() then
 * allocates the backend buffer and writes the queued data, later fills for a tensor winning over
 * earlier ones. A failed upload leaves the store able to try again, while a successful one makes
 * further adds, queues and uploads throw.
 */
#include "core/backend_weight_store.h"

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "../assets/memory_tensor_source.h"
#include "assets/tensor_codec.h"
#include "support/error_text.h"

namespace engine::core {
namespace {

using assets::RawTensor;
using assets::TensorStorageType;
using assets::testing::f32_tensor;
using assets::testing::MemoryTensorSource;

// Reads the tensor as F32, 4 bytes per element, so it only suits F32 tensors.
std::vector<float> tensor_floats(const ggml_tensor* t) {
    std::vector<float> out(ggml_nelements(t));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * 4);
    return out;
}

// A source whose first F32 upload fails, as a read error would.
class FlakySource : public MemoryTensorSource {
public:
    using MemoryTensorSource::MemoryTensorSource;
    // Number of upload_f32 calls still to fail; once it reaches zero every call goes to the memory
    // source.
    int failures_left = 1;
    void upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<std::int64_t>& shape) override {
        if (failures_left > 0) {
            --failures_left;
            throw std::runtime_error("read error");
        }
        MemoryTensorSource::upload_f32(tensor, name, shape);
    }
};

class BackendWeightStoreTest : public ::testing::Test {
protected:
    void SetUp() override { backend = ggml_backend_cpu_init(); }
    void TearDown() override { ggml_backend_free(backend); }
    // "test.weights" heads every store error below, and 1 << 20 is the context byte budget the
    // constructor requires to be non-zero.
    std::unique_ptr<BackendWeightStore> make(std::int32_t kind = 0) {
        return std::make_unique<BackendWeightStore>(backend, kind, "test.weights", 1 << 20);
    }
    ggml_backend_t backend = nullptr;
};

TEST_F(BackendWeightStoreTest, ChoosesStorageTypes) {
    const std::vector<float> zeros(8, 0.0f);
    MemoryTensorSource source({{"bf", "BF16", {2, 4}, assets::f32_to_bf16_bytes(zeros)}});
    struct Case {
        std::int32_t kind;
        const char* name;
        TensorStorageType storage;
        std::vector<std::int64_t> dims;
        ggml_type expected;
    };
    // BF16 data stays BF16 at kinds 0 and 1 but becomes F16 at 3 and 4, unless bf16 storage is
    // asked for explicitly; quantised requests depend on dims, for example q4_0 at {1024, 100}
    // falls back to F32 while {1024, 128} keeps Q4_0.
    const std::vector<Case> cases = {
        {0, "bf", TensorStorageType::native, {2, 4}, GGML_TYPE_BF16},
        {1, "bf", TensorStorageType::native, {2, 4}, GGML_TYPE_BF16},
        {3, "bf", TensorStorageType::native, {2, 4}, GGML_TYPE_F16},
        {4, "bf", TensorStorageType::native, {2, 4}, GGML_TYPE_F16},
        {3, "x", TensorStorageType::bf16, {2, 4}, GGML_TYPE_BF16},
        {0, "x", TensorStorageType::q4_0, {1024, 100}, GGML_TYPE_F32},
        {0, "x", TensorStorageType::q4_0, {1024, 128}, GGML_TYPE_Q4_0},
        {0, "x", TensorStorageType::q8_0, {128}, GGML_TYPE_F32},
        {0, "x", TensorStorageType::q4_k, {16, 4096}, GGML_TYPE_Q4_K},
        {0, "x", TensorStorageType::q4_k, {16, 1000}, GGML_TYPE_F32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.kind));
        auto store = make(c.kind);
        const nn::LogicalTensor t = store->create_source_weight(&source, c.name, c.storage, c.dims);
        EXPECT_EQ(t.tensor->type, c.expected);
        EXPECT_EQ(t.type, static_cast<std::int32_t>(c.expected));
        EXPECT_EQ(t.shape, nn::TensorShape(c.dims));
    }
}

TEST_F(BackendWeightStoreTest, UploadsInDeclarationOrder) {
    MemoryTensorSource source({f32_tensor("w", {2, 3}, {1, 2, 3, 4, 5, 6}), f32_tensor("b", {3}, {7, 8, 9})});
    auto store = make();
    const auto w16 = store->add_source_weight(&source, "w", TensorStorageType::f16, {2, 3});
    const auto b = store->add_source_weight_f32(&source, "b", {3});
    const auto host = store->add_host_weight_f32(nn::TensorShape{2}, {0.5f, -0.5f});
    // Queued twice: the later fill wins.
    std::vector<float> later = {10, 11, 12};
    std::vector<std::uint8_t> bytes(12);
    std::memcpy(bytes.data(), later.data(), 12);
    // 12 bytes are the three floats 10, 11 and 12, replacing the source's 7, 8 and 9 at upload.
    store->queue_tensor_bytes(b.tensor, std::move(bytes));
    store->upload();
    EXPECT_TRUE(store->uploaded());
    EXPECT_EQ(w16.tensor->type, GGML_TYPE_F16);
    std::vector<float> w(6);
    std::vector<ggml_fp16_t> half(6);
    // Six F16 values take 12 bytes.
    ggml_backend_tensor_get(w16.tensor, half.data(), 0, 12);
    for (int i = 0; i < 6; ++i) w[i] = ggml_fp16_to_fp32(half[i]);
    EXPECT_EQ(w, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(tensor_floats(b.tensor), later);
    EXPECT_EQ(tensor_floats(host.tensor), (std::vector<float>{0.5f, -0.5f}));
}

TEST_F(BackendWeightStoreTest, RejectsMisuseWithItsMessages) {
    using test::error_of;
    EXPECT_EQ(error_of([&] { BackendWeightStore(nullptr, 0, "m", 16); }), "m backend is not initialized");
    EXPECT_EQ(error_of([&] { BackendWeightStore(backend, 0, "m", 0); }), "m context bytes must be non-zero");

    auto store = make();
    // With nothing declared, the upload fails at buffer allocation.
    EXPECT_EQ(error_of([&] { store->upload(); }), "failed to allocate test.weights backend weight buffer");
    EXPECT_EQ(error_of([&] {
                  // The shape holds 2 x 4 = 8 values, and 9 are given.
                  store->add_host_weight_f32(nn::TensorShape{2, 4}, std::vector<float>(9));
              }),
              "test.weights F32 tensor value count does not match shape");
    MemoryTensorSource source({f32_tensor("b", {3}, {1, 2, 3})});
    // Rank 0 and rank 5 are both outside 1 to 4.
    for (const std::vector<std::int64_t>& dims :
         {std::vector<std::int64_t>{}, std::vector<std::int64_t>{1, 1, 1, 1, 1}}) {
        EXPECT_EQ(error_of([&] { store->create_source_weight_f32(&source, "b", dims); }),
                  "weight tensor rank must be between 1 and 4");
    }
    const auto b = store->add_source_weight_f32(&source, "b", {3});
    // Three F32 values need 12 bytes, not 11.
    EXPECT_EQ(error_of([&] { store->queue_tensor_bytes(b.tensor, std::vector<std::uint8_t>(11)); }),
              "test.weights tensor byte size mismatch");
    EXPECT_EQ(error_of([&] { store->queue_tensor_bytes(nullptr, {}); }), "test.weights cannot upload a null tensor");
    store->upload();
    EXPECT_EQ(tensor_floats(b.tensor), (std::vector<float>{1, 2, 3}));  // the refused bytes were not queued
    EXPECT_EQ(error_of([&] { store->upload(); }), "test.weights weights were already uploaded");
    EXPECT_EQ(error_of([&] { store->add_source_weight_f32(&source, "b", {3}); }),
              "test.weights cannot add weights after upload");
    // Bytes queued after the upload would never be written: refused.
    EXPECT_EQ(error_of([&] { store->queue_tensor_bytes(b.tensor, std::vector<std::uint8_t>(12)); }),
              "test.weights cannot add weights after upload");
}

TEST_F(BackendWeightStoreTest, FailedUploadCanBeRetried) {
    FlakySource source({f32_tensor("b", {3}, {1, 2, 3})});
    auto store = make();
    // The host weight is declared before the failing source weight and is still correct after the
    // retry.
    const auto host = store->add_host_weight_f32(nn::TensorShape{2}, {4, 5});
    const auto b = store->add_source_weight_f32(&source, "b", {3});
    EXPECT_EQ(test::error_of([&] { store->upload(); }), "read error");
    EXPECT_FALSE(store->uploaded());
    store->upload();
    EXPECT_EQ(tensor_floats(host.tensor), (std::vector<float>{4, 5}));
    EXPECT_EQ(tensor_floats(b.tensor), (std::vector<float>{1, 2, 3}));

    MemoryTensorSource empty({});
    auto missing = make();
    missing->add_source_weight_f32(&empty, "absent", {3});
    EXPECT_EQ(test::error_of([&] { missing->upload(); }), "missing tensor: absent");
    // The second failure repeats the same message, so a failed upload leaves nothing that changes
    // the next attempt.
    EXPECT_EQ(test::error_of([&] { missing->upload(); }), "missing tensor: absent");
}

}  // namespace
}  // namespace engine::core
