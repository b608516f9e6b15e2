// Saturating arithmetic on microsecond times.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/time_math.h"

namespace mirantel {
namespace {

constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();

TEST(TimeMath, DifferencesAndSumsSaturateInsteadOfWrapping) {
    // Each row gives a - b and a + b. For {0, min} the true difference is max + 1, one too large,
    // so max is expected; for {-2, max} it is min - 1, so min is expected.
    const struct {
        std::int64_t a, b, elapsed, sum;
    } rows[] = {
        {10, 3, 7, 13},
        {3, 10, -7, 13},
        {max, -1, max, max - 1},
        {min, 1, min, min + 1},
        {max, min, max, -1},
        {min, max, min, -1},
        {0, min, max, min},
        {-2, max, min, max - 2},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(elapsed_us(r.a, r.b), r.elapsed) << r.a << " - " << r.b;
        EXPECT_EQ(add_us(r.a, r.b), r.sum) << r.a << " + " << r.b;
    }
    EXPECT_EQ(add_us(max, 1), max);
    EXPECT_EQ(add_us(min, -1), min);
    // Evaluated while compiling, so elapsed_us has to stay constexpr or the test no longer builds.
    static_assert(elapsed_us(5, 2) == 3, "usable in constant expressions");
}

}  // namespace
}  // namespace mirantel
