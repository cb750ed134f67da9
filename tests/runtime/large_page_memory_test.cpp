#include "runtime/large_page_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace engine::runtime {
namespace {

TEST(LargePageMemory, BlocksAreAlignedAndWritable) {
    std::pmr::memory_resource* resource = large_page_resource();
    EXPECT_EQ(resource, large_page_resource());
    EXPECT_TRUE(resource->is_equal(*large_page_resource()));
    EXPECT_FALSE(resource->is_equal(*std::pmr::new_delete_resource()));
    // Sizes around the 2 MiB threshold, one not a multiple of the page size.
    for (const std::size_t bytes :
         {std::size_t(100), (std::size_t(2) << 20) - 1, std::size_t(2) << 20, (std::size_t(5) << 20) + 123}) {
        auto* block = static_cast<unsigned char*>(resource->allocate(bytes, 64));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u) << bytes;
        if (bytes >= (std::size_t(2) << 20)) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (2u << 20), 0u) << bytes;
        }
        std::memset(block, 0xA5, bytes);
        EXPECT_EQ(block[bytes - 1], 0xA5);
        resource->deallocate(block, bytes, 64);
    }
}

TEST(LargePageMemory, BacksAnArenaOfMaps) {
    std::pmr::monotonic_buffer_resource arena(std::size_t(3) << 20, large_page_resource());
    std::pmr::unordered_map<int, int> map(&arena);
    for (int i = 0; i < 200000; ++i) map.emplace(i, i * 3);  // outgrows the first block
    ASSERT_EQ(map.size(), 200000u);
    for (int i = 0; i < 200000; i += 997) EXPECT_EQ(map.at(i), i * 3);
}

// Advice on a buffer from another allocator: its contents stay, and ranges
// without a whole large page (or empty ones) are left alone.
TEST(LargePageMemory, AdvisesBuffersItDoesNotOwn) {
    std::vector<std::uint32_t> ids((std::size_t(5) << 20) / sizeof(std::uint32_t) + 7);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = std::uint32_t(i * 2654435761u);
    advise_large_pages(ids.data() + 3, (ids.size() - 5) * sizeof(std::uint32_t));
    advise_large_pages(ids.data() + 1, 4096);
    advise_large_pages(nullptr, 0);
    for (std::size_t i = 0; i < ids.size(); i += 4099) ASSERT_EQ(ids[i], std::uint32_t(i * 2654435761u)) << i;
    ids.back() = 1;
    EXPECT_EQ(ids.back(), 1u);
}

}  // namespace
}  // namespace engine::runtime
