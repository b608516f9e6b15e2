/*
 * Turns raw round-trip samples into a windowed minimum, a latest value and smoothed estimates.
 * add_sample() first feeds the unadjusted sample to the bucket filter, then uses the resulting
 * minimum as the floor when it takes off the ack delay, and smooths what is left. The filter's
 * slots are in no time order, so age is judged by start time, not position.
 */
#include "linkcoding/rtt_estimator.h"

#include <algorithm>
#include <cmath>

namespace mirantel::linkcoding {

// A 10000000 µs window gives buckets of 625000 µs. The floor of 1 matters for tiny windows, since
// no sample could join a bucket of width 0.
MinRttFilter::MinRttFilter(std::uint64_t window_us) noexcept
    : window_us_(window_us), bucket_us_(std::max<std::uint64_t>(1, window_us / min_rtt_slot_count)) {}

bool MinRttFilter::expired(const Slot& slot, std::int64_t now) const noexcept {
    // start < now comes first, so the unsigned difference cannot wrap; a start in the future is
    // not expired.
    return slot.valid && slot.start < now &&
           static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(slot.start) > window_us_;
}

void MinRttFilter::expire(std::int64_t now) noexcept {
    for (Slot& slot : slots_) {
        if (expired(slot, now)) slot.valid = false;
    }
}

void MinRttFilter::expire_keep_newest(std::int64_t now) noexcept {
    int valid = 0;
    int newest = -1;
    for (int i = 0; i < min_rtt_slot_count; ++i) {
        if (!slots_[i].valid) continue;
        ++valid;
        if (newest < 0 || slots_[i].start > slots_[newest].start) newest = i;
    }
    if (valid <= 1) return;
    for (int i = 0; i < min_rtt_slot_count; ++i) {
        if (i != newest && expired(slots_[i], now)) slots_[i].valid = false;
    }
}

void MinRttFilter::update(double g, std::int64_t now) noexcept {
    expire(now);
    for (Slot& slot : slots_) {
        if (slot.valid && slot.start <= now &&
            static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(slot.start) < bucket_us_) {
            slot.min = std::min(slot.min, g);
            return;
        }
    }
    Slot* target = nullptr;
    for (Slot& slot : slots_) {
        if (!slot.valid) {
            target = &slot;
            break;
        }
    }
    if (target == nullptr) {
        target = &slots_[0];
        for (Slot& slot : slots_) {
            if (slot.start < target->start) target = &slot;
        }
    }
    *target = {now, g, true};
}

double MinRttFilter::min() const noexcept {
    bool any = false;
    double m = 0;
    for (const Slot& slot : slots_) {
        if (!slot.valid) continue;
        if (!any || slot.min < m) m = slot.min;
        any = true;
    }
    return m;
}

void RttEstimator::add_sample(double g, std::uint32_t ack_delay_us, std::int64_t now) noexcept {
    min_filter_.update(g, now);
    const double m = min_filter_.min();
    if (ack_delay_us > 0 && g > m) {
        // With g = 50000, m = 40000 and a delay of 15000, the cap g - m = 10000 wins and g becomes
        // 40000.
        g -= std::min({static_cast<double>(ack_delay_us), static_cast<double>(max_ack_delay_adjust_us), g - m});
    }
    latest_rtt_ = g;
    if (has_rtt_) {
        srtt_ = 0.875 * srtt_ + 0.125 * g;
        // From srtt 40000 and rttvar 20000, a sample of 48000 gives srtt 41000, then rttvar 15000
        // + 0.25 x 7000 = 16750.
        rttvar_ = 0.75 * rttvar_ + 0.25 * std::fabs(srtt_ - g);
    } else {
        srtt_ = g;
        rttvar_ = g / 2;
        has_rtt_ = true;
    }
}

}  // namespace mirantel::linkcoding
