/*
 * Smooths keepalive round trips: 8000 us followed by a sample of 16000 us gives 9000 us.
 */
#include "client/rtt_meter.h"

namespace mirantel::client {

void RttMeter::answered(std::int64_t now) noexcept {
    if (!sent_at_ || now < *sent_at_) return;
    const std::int64_t sample = now - *sent_at_;
    sent_at_.reset();
    srtt_us_ = srtt_us_ ? *srtt_us_ + (sample - *srtt_us_) / 8 : sample;
}

}  // namespace mirantel::client
