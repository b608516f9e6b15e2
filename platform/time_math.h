// platform/time_math.h -- arithmetic on microsecond times of monotonic_us. Differences and sums
// saturate at the int64 range instead of wrapping, so a time far in the past reads as old and a
// deadline far in the future stays in the future. Pure; usable from every layer.
#pragma once

#include <cstdint>
#include <limits>

namespace mirantel {

// The time of a deadline that never comes: what a part with nothing pending reports.
inline constexpr std::int64_t no_expiry = std::numeric_limits<std::int64_t>::max();

// later - earlier, saturated to the int64 range.
constexpr std::int64_t elapsed_us(std::int64_t later, std::int64_t earlier) noexcept {
    std::int64_t d = 0;
    if (__builtin_sub_overflow(later, earlier, &d)) {
        return later > earlier ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return d;
}

// t + span (span may be negative), saturated to the int64 range.
constexpr std::int64_t add_us(std::int64_t t, std::int64_t span) noexcept {
    std::int64_t r = 0;
    if (__builtin_add_overflow(t, span, &r)) {
        return span > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

}  // namespace mirantel
