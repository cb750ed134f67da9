/*
 * Serves blocks of at least 2 MiB, with alignment no larger than 2 MiB, from anonymous mappings
 * trimmed to start on a 2 MiB boundary, and hands every other block to the new/delete resource.
 * Deallocation repeats the same size test, so it must receive the bytes and alignment the block
 * was allocated with, or a block goes back to the wrong allocator.
 */
#include "runtime/large_page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace engine::runtime {
namespace {

constexpr std::size_t kLargePage = std::size_t(2) << 20;

std::size_t round_up(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

std::size_t page_size() {
    static const std::size_t size = [] {
        const long value = ::sysconf(_SC_PAGESIZE);
        // Falls back to 4096 bytes when sysconf reports no page size.
        return value > 0 ? static_cast<std::size_t>(value) : std::size_t(4096);
    }();
    return size;
}

bool is_large(std::size_t bytes, std::size_t alignment) { return bytes >= kLargePage && alignment <= kLargePage; }

class LargePageResource final : public std::pmr::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (!is_large(bytes, alignment)) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
        // Mapped with room to start on a large-page boundary; the slack
        // before and after is given back.
        const std::size_t length = round_up(bytes, page_size());
        // e.g. with 4096-byte pages a 5,000,000-byte request rounds up to 5,001,216 bytes; mapping
        // 2 MiB more guarantees a 2 MiB-aligned start with that whole length inside the span.
        const std::size_t span = length + kLargePage;
        void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const auto raw_start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t start = round_up(raw_start, kLargePage);
        const std::size_t head = start - raw_start;
        if (head != 0) ::munmap(raw, head);
        const std::size_t tail = span - head - length;
        if (tail != 0) ::munmap(reinterpret_cast<void*>(start + length), tail);
        // Only a hint: where huge pages are off, the block is ordinary memory.
        advise_large_pages(reinterpret_cast<void*>(start), length);
        return reinterpret_cast<void*>(start);
    }

    void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
        if (!is_large(bytes, alignment)) return std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
        ::munmap(block, round_up(bytes, page_size()));
    }

    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

void advise_large_pages(void* begin, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    const auto first = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t start = round_up(first, kLargePage);
    // start rounds up and end rounds down, so only whole aligned large pages are advised; e.g. a 3
    // MiB range starting on a 2 MiB boundary advises only its first 2 MiB.
    const std::uintptr_t end = (first + bytes) / kLargePage * kLargePage;
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)bytes;
#endif
}

std::pmr::memory_resource* large_page_resource() {
    static LargePageResource resource;
    return &resource;
}

}  // namespace engine::runtime
