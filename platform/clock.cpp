/*
 * Reads the system clocks as whole microseconds or nanoseconds and offers a relative sleep. Each
 * call stands alone, with no state kept between calls.
 */
#include "platform/clock.h"

#include <time.h>

namespace mirantel::platform {
namespace {

std::int64_t read_us(clockid_t id) noexcept {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace

// CLOCK_BOOTTIME counts time spent in suspend, which CLOCK_MONOTONIC on Linux does not;
// monotonic_ns must use the same clock.
std::int64_t monotonic_us() noexcept { return read_us(CLOCK_BOOTTIME); }

std::uint64_t monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::int64_t wall_clock_us() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Floor division so that times before 1970 keep a non-negative sub-second part.
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::int64_t process_cpu_us() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void sleep_us(std::int64_t duration) noexcept {
    if (duration <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(duration / 1'000'000);
    // The remainder is below one second, as tv_nsec requires: 1,500,000 µs becomes 1 s and
    // 500,000,000 ns.
    ts.tv_nsec = static_cast<long>((duration % 1'000'000) * 1000);
    // Relative wait on a clock that stops in suspend, so monotonic_us can show a longer pause than
    // was asked for.
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

}  // namespace mirantel::platform
