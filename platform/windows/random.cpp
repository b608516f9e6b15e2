#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

namespace mirantel::platform {

Status os_random(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = std::min<std::size_t>(out.size() - done, 1u << 20);
        const NTSTATUS st = BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(n),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (st < 0) return Error{static_cast<int>(st), "the system random source failed"};
        done += n;
    }
    return Status::ok();
}

}  // namespace mirantel::platform
