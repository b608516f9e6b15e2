// platform/pages.h -- memory straight from the operating system, in whole pages, for pools
// that must give their memory back when they empty: the C heap keeps freed blocks for reuse,
// so a burst that filled it would stay resident for the rest of the process's life.
#pragma once

#include <cstddef>

namespace mirantel::platform {

// The size of the pages map_pages hands out (at least 4096).
std::size_t page_size() noexcept;

// Read-write zeroed memory of `bytes` (rounded up to whole pages), or null when the system
// refuses. The pages cost nothing until first touched.
void* map_pages(std::size_t bytes) noexcept;

// Gives back what map_pages returned; `bytes` is the size asked for. Null is ignored.
void unmap_pages(void* pages, std::size_t bytes) noexcept;

}  // namespace mirantel::platform
