/*
 * Turns cumulative receiver counters into smoothed loss and burst figures. The first acceptable
 * feedback only sets the baseline; each later one that advances it yields a sample and becomes the
 * new baseline.
 */
#include "linkcoding/loss_estimator.h"

#include <algorithm>

namespace mirantel::linkcoding {

void LossEstimator::update(std::uint64_t next_expected, std::uint32_t received_count, std::uint16_t max_gap,
                           std::uint64_t next_packet_number) noexcept {
    const std::uint64_t x = next_expected;
    const std::uint64_t n = next_packet_number;
    if (!baseline_set_) {
        if (n >= x && n - x < max_loss_interval) {
            baseline_set_ = true;
            baseline_next_expected_ = x;
            baseline_received_ = received_count;
        }
        return;
    }
    const std::uint64_t x0 = baseline_next_expected_;
    if (!(n >= x && x0 < x && x - x0 < max_loss_interval)) return;

    // The counter is modulo 2^32 on the wire; its difference is not.
    const std::uint32_t received = received_count - baseline_received_;
    // The check above keeps the divisor nonzero. An advance of 100 with 90 received gives 0.1; a
    // count above the advance would go negative and is clamped to 0.
    const double u = std::clamp(1.0 - static_cast<double>(received) / static_cast<double>(x - x0), 0.0, 1.0);
    const double b = max_gap;
    if (valid_) {
        loss_rate_ = 0.9 * loss_rate_ + 0.1 * u;
        burst_ = 0.9 * burst_ + 0.1 * b;
    } else {
        loss_rate_ = u;
        burst_ = b;
    }
    valid_ = true;
    baseline_next_expected_ = x;
    baseline_received_ = received_count;
}

}  // namespace mirantel::linkcoding
