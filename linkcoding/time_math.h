// linkcoding/time_math.h -- the link coding share of saturating µs time arithmetic: deadlines
// from fractional delay estimates.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform/time_math.h"

namespace mirantel::linkcoding {

using mirantel::elapsed_us;

// The latest whole µs not after now + d (d >= 0 a delay estimate), saturated at INT64_MAX.
// Since times are whole µs, "t <= time_after(now, d)" is exactly "t <= now + d".
inline std::int64_t time_after(std::int64_t now, double d) noexcept {
    const double whole = std::floor(d);
    if (!(whole < 9223372036854775808.0)) return INT64_MAX;
    const std::int64_t w = whole > 0 ? static_cast<std::int64_t>(whole) : 0;
    std::int64_t t;
    if (__builtin_add_overflow(now, w, &t)) return INT64_MAX;
    return t;
}

}  // namespace mirantel::linkcoding
