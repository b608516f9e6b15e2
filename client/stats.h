// client/stats.h -- order statistics of measured times. Pure functions.
#pragma once

#include <cstdint>
#include <vector>

namespace mirantel::client {

struct Percentiles {
    std::int64_t min = 0, p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles of `values` (taken by value: they are sorted). All zero when empty.
Percentiles percentiles(std::vector<std::int64_t> values);

}  // namespace mirantel::client
