// platform/clock.h -- the process's clocks and waits. Thread-safe.
#pragma once

#include <cstdint>

namespace mirantel::platform {

// Microseconds of a monotonic clock that keeps counting through suspend. The one clock of the
// runtime, the engine and the link coding component (they receive it as `now`).
std::int64_t monotonic_us() noexcept;

// The same clock in nanoseconds (for mixing into identifiers, not for timing).
std::uint64_t monotonic_ns() noexcept;

// Wall-clock time: microseconds since 1970-01-01 UTC (negative before it).
std::int64_t wall_clock_us() noexcept;

// CPU time (user and system) this process has used so far, in microseconds.
std::int64_t process_cpu_us() noexcept;
// Relative high-resolution sleep; returns early only on a signal. Non-positive waits return at once.
void sleep_us(std::int64_t duration) noexcept;

}  // namespace mirantel::platform
