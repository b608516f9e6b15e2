/*
 * Maps private anonymous pages and unmaps them again, keeping no record, so the caller must
 * remember each size.
 */
#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace mirantel::platform {

std::size_t page_size() noexcept {
    const long size = sysconf(_SC_PAGESIZE);
    return size >= 4096 ? static_cast<std::size_t>(size) : 4096;
}

void* map_pages(std::size_t bytes) noexcept {
    // mmap rejects a length of zero, so the answer is given without asking.
    if (bytes == 0) return nullptr;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* pages, std::size_t bytes) noexcept {
    if (pages != nullptr) (void)munmap(pages, bytes);
}

}  // namespace mirantel::platform
