/*
 * Offers two independent sources: a kernel-backed fill that reports failure, and a 32-bit value
 * that always arrives but carries no secrecy promise.
 */
#include "platform/random.h"

#include <cerrno>
#include <atomic>
#include <random>
#include <sys/random.h>

namespace mirantel::platform {

Status os_random(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver fewer bytes than asked, so each pass requests just the remainder.
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return Status::ok();
}

std::uint32_t nondeterministic_u32() noexcept {
    try {
        std::random_device rd;
        return static_cast<std::uint32_t>(rd());
    } catch (...) {
        static std::atomic<std::uint32_t> counter{0x6A09E667u};
        // The step is odd, so the counter passes through all 2^32 values before one repeats.
        return counter.fetch_add(0x9E3779B9u);
    }
}

}  // namespace mirantel::platform
