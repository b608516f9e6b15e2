// linkcoding/redundancy.h -- how many repair symbols the sender adds per source symbol: the
// loss-driven adaptive ratio (updated at most every 50 ms) and the per-frame ratio with its
// queue-delay and deadline boost rules. One thread only.
#pragma once

#include <cstdint>

#include "linkcoding/config.h"

namespace mirantel::linkcoding {

class LossEstimator;
class RttEstimator;

inline constexpr double initial_max_ratio = 8.0;       // until set_max_ratio
inline constexpr std::int64_t ratio_eval_interval_us = 50000;
inline constexpr std::int64_t feedback_fresh_us = 500000;     // older feedback no longer steers the ratio
inline constexpr std::int64_t low_loss_period_us = 2000000;   // low loss this long turns repair off
inline constexpr double low_loss_rate = 0.002;
inline constexpr double repair_resume_loss_rate = 0.005;      // loss that turns repair back on
inline constexpr double min_ratio_cap = 0.5;
inline constexpr double loss_ratio_factor = 2.5;
inline constexpr double ratio_floor = 0.02;
inline constexpr double burst_threshold = 2.0;
inline constexpr double burst_extra_ratio = 0.05;
inline constexpr double ratio_hysteresis = 0.03;

class RedundancyControl {
public:
    explicit RedundancyControl(const SenderSettings& settings) noexcept;

    // A feedback packet for this stream was accepted at `now`.
    void note_feedback(std::int64_t now) noexcept {
        feedback_seen_ = true;
        last_feedback_us_ = now;
    }

    // The adaptive step (only with the adaptive_ratio flag), at most once per 50 ms: with
    // fresh feedback and a loss estimate, steer the ratio to 2.5 x loss + 0.02 (+ 0.05 for
    // bursts), capped, with hysteresis; after 2 s below 0.2 % loss turn repair off until loss
    // reaches 0.5 %. Without fresh feedback fall back to the configured ratio.
    void update_ratio(std::int64_t now, const LossEstimator& loss) noexcept;

    // The ratio for a frame with `time_to_deadline` µs left (negative counts as 0).
    double frame_ratio(std::int64_t time_to_deadline, const RttEstimator& rtt) const noexcept;

    // 0; -1 unless `ratio` is finite and at least 0 (the bound is then unchanged).
    [[nodiscard]] std::int32_t set_max_ratio(double ratio) noexcept;

    double ratio() const noexcept { return ratio_; }
    double max_ratio() const noexcept { return max_ratio_; }

    // When update_ratio could next change anything: false while an evaluation would only
    // confirm the configured ratio (not adaptive, or settled on it without fresh feedback).
    bool next_evaluation(std::int64_t now, std::int64_t& at) const noexcept;

private:
    bool adaptive_;
    bool drop_repair_on_queue_delay_;
    double repair_ratio_;
    double boost_ratio_;
    double boost_rtt_fraction_;
    std::int64_t queue_delay_limit_us_;

    double ratio_;
    double max_ratio_;
    bool feedback_seen_ = false;
    std::int64_t last_feedback_us_ = 0;
    bool ratio_evaluated_ = false;
    std::int64_t last_ratio_eval_us_ = 0;
    bool low_loss_pending_ = false;
    std::int64_t low_loss_since_us_ = 0;
};

}  // namespace mirantel::linkcoding
