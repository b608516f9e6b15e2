// The standard library's nondeterministic source, the same call on every platform.
#include <atomic>
#include <random>

#include "platform/random.h"

namespace mirantel::platform {

std::uint32_t nondeterministic_u32() noexcept {
    try {
        std::random_device rd;
        return static_cast<std::uint32_t>(rd());
    } catch (...) {
        static std::atomic<std::uint32_t> counter{0x6A09E667u};
        return counter.fetch_add(0x9E3779B9u);
    }
}

}  // namespace mirantel::platform
