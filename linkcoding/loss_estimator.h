// linkcoding/loss_estimator.h -- the sender's packet loss estimate from the receiver's
// cumulative counters: each feedback compares (next_expected, received_count) with the
// previous reference point. One thread only.
#pragma once

#include <cstdint>

namespace mirantel::linkcoding {

// Intervals of 2^31 packet numbers or more are taken for a restart of the peer, not loss.
inline constexpr std::uint64_t max_loss_interval = std::uint64_t{1} << 31;

class LossEstimator {
public:
    // One feedback: X = extended next_expected, R = received_count, max_gap as sent, N = the
    // sender's next packet number. The first usable feedback sets the reference point; later
    // ones that move it forward (by less than 2^31, never past N) give a loss sample and a
    // burst sample, smoothed 0.9 / 0.1. Anything else keeps the reference point.
    void update(std::uint64_t next_expected, std::uint32_t received_count, std::uint16_t max_gap,
                std::uint64_t next_packet_number) noexcept;

    bool valid() const noexcept { return valid_; }
    double loss_rate() const noexcept { return loss_rate_; }
    double burst() const noexcept { return burst_; }

private:
    bool baseline_set_ = false;
    std::uint64_t baseline_next_expected_ = 0;
    std::uint32_t baseline_received_ = 0;
    bool valid_ = false;
    double loss_rate_ = 0;
    double burst_ = 0;
};

}  // namespace mirantel::linkcoding
