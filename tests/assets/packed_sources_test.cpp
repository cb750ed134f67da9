/*
 * Tests the packed-source layer: prefix normalisation, a composite source that mounts several
 * sources under prefixes, and a view that exposes one prefix of a source as its own namespace.
 * In-memory sources built from f32 tensors feed both, and a CPU backend tensor receives uploads
 * made through the composite.
 */
#include "assets/packed_sources.h"

#include <gtest/gtest.h>

#include "assets_test_util.h"
#include "cpu_test_backend.h"
#include "memory_tensor_source.h"

namespace engine::assets {
namespace {

using testing::CpuTensors;
using testing::error_of;
using testing::MemoryTensorSource;

using testing::f32_tensor;
using testing::memory;
using testing::names_of;

TEST(PackedSources, PrefixNormalisation) {
    // Backslashes and slashes at either end are stripped, while a doubled separator inside is
    // kept: "a//b/" becomes "a//b", and "/" becomes empty.
    const std::pair<const char*, const char*> cases[] = {{"\\enc\\", "enc"}, {"/enc", "enc"}, {"enc///", "enc"},
                                                         {"a//b/", "a//b"},  {"/", ""},       {"", ""}};
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_tensor_prefix(in), out) << in;
}

TEST(PackedSources, CompositeJoinsPartsUnderPrefixes) {
    auto a = memory({f32_tensor("w", {2}, {1, 2})});
    auto b = memory({f32_tensor("w", {2}, {3, 4}), f32_tensor("b", {1}, {5})});
    // Source a is mounted with no prefix, so its names stay bare. b's prefix normalises to "enc"
    // and is joined to each name with one slash.
    CompositeTensorSource packed("root", {{"", a}, {"\\enc\\", b}});
    // The listing is sorted by full name across both parts.
    EXPECT_EQ(names_of(packed), (std::vector<std::string>{"enc/b", "enc/w", "w"}));
    EXPECT_EQ(packed.read_f32("enc/w"), (std::vector<float>{3, 4}));
    EXPECT_EQ(packed.read_raw("enc/w").name, "enc/w");
    EXPECT_EQ(packed.info("w").name, "w");
    EXPECT_EQ(packed.path(), "root");
    // try_read_f32 reports a missing tensor as an empty result, while info throws.
    EXPECT_FALSE(packed.try_read_f32("enc/x").has_value());
    EXPECT_EQ(error_of([&] { packed.info("enc/x"); }), "missing packed tensor: enc/x");
    // Inner errors name the inner tensor.
    EXPECT_EQ(error_of([&] { packed.read_f32("enc/w", std::vector<std::int64_t>{3}); }), "tensor shape mismatch for w");

    // upload_f32 goes through the inner upload, whose checks apply.
    CpuTensors backend;
    ggml_tensor* t = backend.add(GGML_TYPE_F32, {2});
    backend.allocate();
    packed.upload_f32(t, "enc/w", {2});
    EXPECT_EQ(CpuTensors::floats(t), (std::vector<float>{3, 4}));
    // The five-dimensional shape is passed on to the inner upload, whose rank limit of 1 to 4
    // rejects it.
    EXPECT_EQ(error_of([&] { packed.upload_f32(t, "enc/w", {1, 1, 1, 1, 2}); }), "tensor rank must be between 1 and 4");
}

TEST(PackedSources, CompositeConstructionErrors) {
    // b's "x" mounted under "enc" becomes "enc/x", a name a already holds at the top level.
    auto a = memory({f32_tensor("enc/x", {1}, {1})});
    auto b = memory({f32_tensor("x", {1}, {2})});
    EXPECT_EQ(error_of([&] {
                  CompositeTensorSource("r", {{"", a}, {"enc", b}});
              }),
              "duplicate packed GGUF tensor name: enc/x");
    // Each of these prefixes is refused, and the message quotes it after normalisation.
    for (const char* prefix : {".", "a..b", "/../"}) {
        EXPECT_EQ(error_of([&] {
                      CompositeTensorSource("r", {{prefix, b}});
                  }),
                  "invalid packed GGUF tensor prefix: " + normalize_tensor_prefix(prefix));
    }
    // "./a" is accepted and kept unchanged in the joined name.
    EXPECT_EQ(names_of(CompositeTensorSource("r", {{"./a", b}})), (std::vector<std::string>{"./a/x"}));
}

TEST(PackedSources, ViewExposesOneNamespace) {
    auto packed =
        memory({f32_tensor("enc/x", {2}, {1, 2}), f32_tensor("encoder/y", {1}, {3}), f32_tensor("a//b/z", {1}, {4})});
    // "enc/" picks enc/x but not encoder/y, and names come back without the prefix.
    PrefixedTensorSourceView view(packed, "enc/");
    EXPECT_EQ(names_of(view), (std::vector<std::string>{"x"}));
    EXPECT_EQ(view.info("x").name, "x");
    EXPECT_EQ(view.read_f32("x"), (std::vector<float>{1, 2}));
    EXPECT_EQ(view.path(), packed->path());
    // The namespace in the message drops the trailing slash.
    EXPECT_EQ(error_of([&] { view.info("y"); }), "missing tensor in namespace enc: y");
    // A doubled separator inside the prefix is matched literally.
    EXPECT_EQ(names_of(PrefixedTensorSourceView(packed, "a//b/")), (std::vector<std::string>{"z"}));

    // A namespace with no tensors is refused when the view is built.
    EXPECT_EQ(error_of([&] { PrefixedTensorSourceView(packed, "dec"); }), "packed GGUF namespace does not exist: dec");
    // "/" normalises to an empty prefix, which is refused, whereas an empty string returns the
    // very same source pointer.
    EXPECT_EQ(error_of([&] { make_prefixed_tensor_source(packed, "/"); }), "packed tensor source prefix is empty");
    EXPECT_EQ(make_prefixed_tensor_source(packed, ""), packed);
    EXPECT_EQ(error_of([&] { make_prefixed_tensor_source(nullptr, "enc"); }),
              "prefixed tensor source requires a source");
}

}  // namespace
}  // namespace engine::assets
