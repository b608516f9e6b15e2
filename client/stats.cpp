#include "client/stats.h"

#include <algorithm>

namespace mirantel::client {
namespace {

// Nearest rank: the smallest value with at least q of the values at or below it.
std::int64_t rank(const std::vector<std::int64_t>& sorted, double q) {
    auto k = static_cast<std::size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
    if (k == 0) k = 1;
    return sorted[std::min(k, sorted.size()) - 1];
}

}  // namespace

Percentiles percentiles(std::vector<std::int64_t> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values.front(), rank(values, 0.50), rank(values, 0.99), values.back()};
}

}  // namespace mirantel::client
