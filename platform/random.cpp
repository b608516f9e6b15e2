#include "platform/random.h"

#include <cerrno>
#include <random>
#include <sys/random.h>
#include <time.h>

namespace mirantel::platform {

Status os_random(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return Status::ok();
}

std::uint64_t nondeterministic_u64() noexcept {
    std::uint64_t value = 0;
    try {
        std::random_device rd;
        value = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
        // No device: the clock below still makes the value differ between calls.
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
    // splitmix64 finaliser so that close clock readings give unrelated values.
    std::uint64_t z = value ^ (ns + 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace mirantel::platform
