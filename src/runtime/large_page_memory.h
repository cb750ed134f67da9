#pragma once

// Memory for large tables that live as long as their owner (tokenizer
// vocabularies and the like): blocks of 2 MiB and more come from anonymous
// mappings aligned to 2 MiB and advised for transparent huge pages, so that
// filling a table of tens of megabytes takes a few page faults instead of
// thousands, and reading it misses the TLB less. Smaller blocks come from the
// default resource. Meant as the upstream of an arena that asks for few,
// large blocks; pages of a block that are never touched cost no memory.

#include <cstddef>
#include <memory_resource>

namespace engine::runtime {

// Process-wide and thread-safe; std::bad_alloc when no mapping is available.
std::pmr::memory_resource* large_page_resource();

// Advises the whole large pages within [begin, begin + bytes) of memory the
// caller already holds (a large buffer about to be filled, from any
// allocator) for transparent huge pages: filling it then takes a few page
// faults instead of one per page. Only a hint; nothing happens when the
// range holds no whole large page or huge pages are off.
void advise_large_pages(void* begin, std::size_t bytes);

}  // namespace engine::runtime
