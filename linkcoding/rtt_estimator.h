// linkcoding/rtt_estimator.h -- the sender's round-trip time: a windowed minimum over 16 time
// buckets, the latest adjusted sample, the smoothed RTT and its variation. Times in µs; the
// estimates are doubles, computed in a fixed order so that two senders fed the same samples
// hold bit-identical values. One thread only.
#pragma once

#include <array>
#include <cstdint>

namespace mirantel::linkcoding {

inline constexpr int min_rtt_slot_count = 16;
inline constexpr std::uint32_t max_ack_delay_adjust_us = 250000;

// Minimum RTT over a window W split into 16 buckets of B = max(1, W / 16).
class MinRttFilter {
public:
    explicit MinRttFilter(std::uint64_t window_us) noexcept;

    // Expires old buckets, then folds g into the bucket that covers `now` (started at most
    // B - 1 µs ago) or opens a new one in the first free slot, else in the oldest slot.
    void update(double g, std::int64_t now) noexcept;
    // Invalidates every bucket that started more than W before now.
    void expire(std::int64_t now) noexcept;
    // As expire(), but keeps the newest bucket, and does nothing while at most one is valid:
    // a silent peer must not empty the filter.
    void expire_keep_newest(std::int64_t now) noexcept;
    // Smallest minimum of the valid buckets; 0 when none is valid.
    double min() const noexcept;

    struct Slot {
        std::int64_t start = 0;
        double min = 0;
        bool valid = false;
    };
    const std::array<Slot, min_rtt_slot_count>& slots() const noexcept { return slots_; }

private:
    bool expired(const Slot& slot, std::int64_t now) const noexcept;

    std::uint64_t window_us_;
    std::uint64_t bucket_us_;
    std::array<Slot, min_rtt_slot_count> slots_{};
};

class RttEstimator {
public:
    explicit RttEstimator(std::uint64_t min_rtt_window_us) noexcept : min_filter_(min_rtt_window_us) {}

    // One raw sample g = now - send time (µs, g > 0) with the peer's reported ack delay: the
    // windowed minimum takes g as measured; the delay is then taken off, never by more than
    // 250 ms nor below the minimum; srtt and rttvar follow (rttvar from the new srtt).
    void add_sample(double g, std::uint32_t ack_delay_us, std::int64_t now) noexcept;
    // Feedback that brings no sample only ages the minimum filter (keeping its newest bucket).
    void note_no_sample(std::int64_t now) noexcept { min_filter_.expire_keep_newest(now); }

    bool has_rtt() const noexcept { return has_rtt_; }
    double latest_rtt() const noexcept { return latest_rtt_; }
    double srtt() const noexcept { return srtt_; }
    double rttvar() const noexcept { return rttvar_; }
    double min_rtt() const noexcept { return min_filter_.min(); }
    // Half the smoothed RTT; 0 before the first sample.
    double one_way_delay() const noexcept { return has_rtt_ ? srtt_ / 2 : 0.0; }
    const MinRttFilter& min_filter() const noexcept { return min_filter_; }

private:
    MinRttFilter min_filter_;
    bool has_rtt_ = false;
    double latest_rtt_ = 0;
    double srtt_ = 0;
    double rttvar_ = 0;
};

}  // namespace mirantel::linkcoding
