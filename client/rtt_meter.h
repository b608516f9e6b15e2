// client/rtt_meter.h -- the round trip to the server, from the keepalives the server answers:
// each answer is timed against the latest keepalive sent, and the samples are smoothed as TCP
// smooths its RTT (1/8 of each new sample). No clock of its own; one thread.
#pragma once

#include <cstdint>
#include <optional>

namespace mirantel::client {

class RttMeter {
public:
    // A keepalive went out at `now`.
    void sent(std::int64_t now) noexcept { sent_at_ = now; }
    // The server's answer came at `now`; an answer nothing was sent for is ignored.
    void answered(std::int64_t now) noexcept;
    // The smoothed round trip, once one was measured.
    std::optional<std::int64_t> rtt_us() const noexcept { return srtt_us_; }

private:
    std::optional<std::int64_t> sent_at_;
    std::optional<std::int64_t> srtt_us_;
};

}  // namespace mirantel::client
