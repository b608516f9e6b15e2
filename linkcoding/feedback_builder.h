// linkcoding/feedback_builder.h -- when a receiver owes its peer a feedback packet, and the
// packet itself: acknowledgement ranges from the highest received number down, then the ESIs of
// rebuilt frames. One thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "linkcoding/ack_state.h"
#include "linkcoding/delivery_queue.h"

namespace mirantel::linkcoding {

inline constexpr std::uint32_t max_ack_run = 65535;

struct FeedbackTiming {
    std::uint32_t every_packets = 0;  // feedback_every_packets
    std::uint64_t interval_us = 0;    // feedback_interval_us
};

// Whether a feedback packet is due at `now`.
bool feedback_due(const AckState& ack, const FeedbackTiming& timing, std::int64_t now) noexcept;

// When a feedback packet becomes due (now when it already is); false while nothing arrived
// that it would report.
bool feedback_due_at(const AckState& ack, const FeedbackTiming& timing, std::int64_t now, std::int64_t& at) noexcept;

// Writes the feedback packet for `stream` into out when one is due (true), taking up to 32
// repaired ESIs from the queue and marking the acknowledgement state as reported. Throws
// std::bad_alloc (from out only, before any change).
bool build_feedback(AckState& ack, DeliveryQueue& queue, const FeedbackTiming& timing, std::uint32_t stream,
                    std::int64_t now, std::vector<std::uint8_t>& out);

}  // namespace mirantel::linkcoding
