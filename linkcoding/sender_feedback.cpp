// The sender's feedback side: RTT sample, acknowledgements, repaired frames, loss estimate
// and fast retransmission, in that order.
#include <algorithm>

#include "linkcoding/packet.h"
#include "linkcoding/packet_numbers.h"
#include "linkcoding/rlc.h"
#include "linkcoding/sender.h"
#include "linkcoding/time_math.h"

namespace mirantel::linkcoding {

std::int32_t RlcSender::input_feedback(std::span<const std::uint8_t> packet, std::int64_t now) {
    Feedback feedback;
    if (const std::int32_t status = parse_feedback(packet, stream_id_, feedback); status != RLC_OK) return status;
    redundancy_.note_feedback(now);
    take_rtt_sample(feedback, now);
    apply_ranges(feedback);
    for (std::uint8_t i = 0; i < feedback.repaired_count; ++i) repaired_.add(feedback.repaired[i]);
    loss_.update(extend_next_expected(feedback.next_expected, next_packet_number_), feedback.received_count,
                 feedback.max_gap, next_packet_number_);
    if (settings_.retransmit()) fast_retransmit(now);
    return RLC_OK;
}

// One sample per packet number: its send time is used up by the first feedback naming it.
void RlcSender::take_rtt_sample(const Feedback& feedback, std::int64_t now) {
    const std::uint64_t largest = extend_sent_number(feedback.largest_received, next_packet_number_);
    std::optional<std::int64_t> sent;
    if (largest < next_packet_number_) sent = send_times_.take(largest);
    if (!sent) {
        rtt_.note_no_sample(now);
        return;
    }
    const std::int64_t g = std::max<std::int64_t>(elapsed_us(now, *sent), 0);
    if (g > 0) rtt_.add_sample(static_cast<double>(g), feedback.ack_delay_us, now);
}

// A range is believed only when it lies wholly within what was sent; others are skipped.
void RlcSender::apply_ranges(const Feedback& feedback) {
    const std::uint64_t sent_end = next_packet_number_;
    for (std::uint8_t i = 0; i < feedback.range_count; ++i) {
        const std::uint64_t first = extend_sent_number(feedback.ranges[i].first, sent_end);
        const std::uint64_t count = feedback.ranges[i].count;
        if (count == 0 || first >= sent_end || sent_end - first < count) continue;
        retained_.erase_range(first, first + count);
        largest_acked_end_ = std::max(largest_acked_end_, first + count);
    }
}

// Packets at least 3 below the acknowledgement edge are lost; closer ones only once they have
// been out for more than 1.125 RTT (at least 1 ms). At most 64 are resent per feedback, each
// only while its lifetime count and the budget allow: a receiver that acknowledges only its
// newest packet must not draw the whole store again with every feedback.
void RlcSender::fast_retransmit(std::int64_t now) {
    const bool has_rtt = rtt_.has_rtt();
    const double initial = static_cast<double>(settings_.initial_rtt_us);
    const double rtt = has_rtt ? std::max(rtt_.latest_rtt(), rtt_.srtt()) : initial;
    const double threshold = std::max(timeout_floor_us, fast_retransmit_rtt_factor * rtt);
    const double late = 0.5 * (has_rtt ? rtt_.srtt() : initial);
    int resent = 0;
    auto& entries = retained_.entries();
    // Resent packets move to new numbers above the acknowledgement edge, out of this walk.
    for (auto it = entries.begin(); it != entries.end() && it->first < largest_acked_end_;) {
        const RetainedPacket& entry = it->second;
        const bool lost = it->first + fast_retransmit_reorder_packets < largest_acked_end_ ||
                          static_cast<double>(elapsed_us(now, entry.last_sent_us)) > threshold;
        if (!lost) {
            ++it;
            continue;
        }
        const double left = static_cast<double>(std::max<std::int64_t>(elapsed_us(entry.deadline, now), 0));
        if (repaired_.contains(entry.esi) || left <= late || entry.retransmissions >= max_retransmissions) {
            it = retained_.erase(it);  // rebuilt, too late to help, or sent as often as it ever will be
            continue;
        }
        if (resent == fast_retransmits_per_feedback ||
            !retransmit_budget_.take(static_cast<std::uint32_t>(entry.body.size()), now)) {
            return;
        }
        it = resend(it, now);
        ++resent;
    }
}

}  // namespace mirantel::linkcoding
