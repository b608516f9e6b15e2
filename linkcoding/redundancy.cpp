/*
 * Decides how much repair data accompanies the source data. update_ratio turns the loss estimate
 * into a slowly moving ratio_, and frame_ratio adjusts that for one frame from its remaining time
 * and the round-trip times. note_feedback supplies the freshness that both update_ratio and
 * next_evaluation test.
 */
#include "linkcoding/redundancy.h"

#include <algorithm>
#include <cmath>

#include "linkcoding/loss_estimator.h"
#include "linkcoding/rlc.h"
#include "linkcoding/rtt_estimator.h"
#include "linkcoding/time_math.h"

namespace mirantel::linkcoding {

RedundancyControl::RedundancyControl(const SenderSettings& settings) noexcept
    : adaptive_(settings.adaptive_ratio()),
      drop_repair_on_queue_delay_(settings.drop_repair_on_queue_delay()),
      repair_ratio_(settings.repair_ratio),
      boost_ratio_(settings.boost_ratio),
      boost_rtt_fraction_(settings.boost_rtt_fraction),
      queue_delay_limit_us_(settings.queue_delay_limit_us),
      ratio_(settings.repair_ratio),
      max_ratio_(initial_max_ratio) {}

void RedundancyControl::update_ratio(std::int64_t now, const LossEstimator& loss) noexcept {
    if (!adaptive_) return;
    // A clock that has stepped back also skips the step, until it is 50 ms past the last
    // evaluation.
    if (ratio_evaluated_ && (now < last_ratio_eval_us_ || now - last_ratio_eval_us_ < ratio_eval_interval_us)) {
        return;
    }
    ratio_evaluated_ = true;
    last_ratio_eval_us_ = now;

    const bool fresh = feedback_seen_ && elapsed_us(now, last_feedback_us_) <= feedback_fresh_us;
    if (!loss.valid() || !fresh) {
        // The configured ratio returns at once, without hysteresis, and a later low-loss period
        // must be timed from its start.
        ratio_ = repair_ratio_;
        low_loss_pending_ = false;
        return;
    }
    const double loss_rate = loss.loss_rate();
    if (loss_rate < low_loss_rate) {
        if (!low_loss_pending_) {
            low_loss_pending_ = true;
            low_loss_since_us_ = now;
        } else if (elapsed_us(now, low_loss_since_us_) > low_loss_period_us) {
            ratio_ = 0;
        }
        return;
    }
    low_loss_pending_ = false;
    // A ratio of 0 means repair is off. At 0.3 % loss it stays off, while a ratio already running
    // is still steered.
    if (ratio_ == 0 && loss_rate < repair_resume_loss_rate) return;
    double cap = std::min(repair_ratio_, max_ratio_);
    // A configured ratio or bound below 0.5 does not hold the target down here; frame_ratio
    // applies max_ratio_ itself.
    if (cap < min_ratio_cap) cap = min_ratio_cap;
    double target = loss_ratio_factor * loss_rate + ratio_floor;
    if (loss.burst() > burst_threshold) target = target + burst_extra_ratio;
    target = std::min(target, cap);
    // At 4 % loss the target is 0.12, or 0.17 with bursts; a current ratio of 0.10 would stay for
    // the first and change for the second.
    if (std::fabs(target - ratio_) > ratio_hysteresis) ratio_ = target;
}

bool RedundancyControl::next_evaluation(std::int64_t now, std::int64_t& at) const noexcept {
    if (!adaptive_) return false;
    const bool fresh_possible = feedback_seen_ && elapsed_us(now, last_feedback_us_) <= feedback_fresh_us;
    if (!fresh_possible && ratio_ == repair_ratio_ && !low_loss_pending_) return false;
    at = ratio_evaluated_ ? add_us(last_ratio_eval_us_, ratio_eval_interval_us) : now;
    return true;
}

double RedundancyControl::frame_ratio(std::int64_t time_to_deadline, const RttEstimator& rtt) const noexcept {
    const double t = static_cast<double>(std::max<std::int64_t>(time_to_deadline, 0));
    double r = adaptive_ ? ratio_ : repair_ratio_;
    const double mr = rtt.min_rtt();
    // Smoothed RTT above the minimum stands for queueing delay: 30 ms against 20 ms gives 10 ms.
    const double q = rtt.has_rtt() && mr > 0 ? std::max(rtt.srtt() - mr, 0.0) : 0.0;
    const bool queue_limit_on = queue_delay_limit_us_ > 0;
    bool boost_allowed = true;
    if (queue_limit_on && q > static_cast<double>(queue_delay_limit_us_)) {
        if (drop_repair_on_queue_delay_) return 0;
        boost_allowed = false;
    }
    if (boost_allowed && boost_ratio_ > 0 && rtt.has_rtt()) {
        // With the queue limit on, the minimum RTT is compared, so that queueing does not itself
        // trigger the boost.
        const double reference = queue_limit_on && mr > 0 ? mr : rtt.srtt();
        if (reference >= t * boost_rtt_fraction_ && r < boost_ratio_) r = boost_ratio_;
    }
    return std::min(r, max_ratio_);
}

std::int32_t RedundancyControl::set_max_ratio(double ratio) noexcept {
    if (!std::isfinite(ratio) || !(ratio >= 0.0)) return RLC_INVALID;
    max_ratio_ = ratio;
    return RLC_OK;
}

}  // namespace mirantel::linkcoding
