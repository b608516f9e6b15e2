#include "platform/pages.h"

#include <windows.h>

namespace mirantel::platform {

std::size_t page_size() noexcept {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize >= 4096 ? info.dwPageSize : 4096;
}

void* map_pages(std::size_t bytes) noexcept {
    if (bytes == 0) return nullptr;
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_pages(void* pages, std::size_t /*bytes*/) noexcept {
    if (pages != nullptr) (void)VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace mirantel::platform
