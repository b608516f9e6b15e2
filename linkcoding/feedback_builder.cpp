/*
 * Decides when a receiver's feedback packet is due and assembles it from the acknowledgement state
 * and the queue of repaired ESIs. The same due test gates both the scheduling query and the build,
 * so the two agree for the same state and time. Building consumes the ESIs it reports and records
 * the send time that later due tests measure from.
 */
#include "linkcoding/feedback_builder.h"

#include <algorithm>

#include "linkcoding/packet.h"
#include "platform/time_math.h"

namespace mirantel::linkcoding {

namespace {

// Time since `then`; a clock that went back reads as no time.
std::int64_t elapsed(std::int64_t now, std::int64_t then) noexcept { return std::max<std::int64_t>(elapsed_us(now, then), 0); }

// Runs of received numbers, highest first, each at most 65535 long, at most 32.
std::uint8_t collect_ranges(const AckState& ack, FeedbackRange* ranges) noexcept {
    std::uint8_t count = 0;
    const std::int64_t bottom = ack.next_expected() - static_cast<std::int64_t>(ack_span);
    std::int64_t x = ack.next_expected() - 1;
    while (x >= bottom && count < max_feedback_ranges) {
        while (x >= bottom && !ack.received(x)) --x;
        if (x < bottom) break;
        // With 5, 6 and 8 received and 9 expected next, the first pass gives {8, 1} and the second
        // skips 7 and gives {5, 2}. A run over the 16-bit length limit continues as the next
        // range.
        std::int64_t start = x;
        while (start - 1 >= bottom && ack.received(start - 1) && x - (start - 1) + 1 <= max_ack_run) --start;
        ranges[count++] = {static_cast<std::uint32_t>(start), static_cast<std::uint16_t>(x - start + 1)};
        x = start - 1;
    }
    return count;
}

}  // namespace

bool feedback_due(const AckState& ack, const FeedbackTiming& timing, std::int64_t now) noexcept {
    if (!ack.due()) return false;
    if (!ack.feedback_sent()) return true;
    const std::int64_t last = ack.last_feedback();
    const auto interval = static_cast<std::uint64_t>(elapsed(now, last));
    // The explicit clock test matters when interval_us is 0, since a clock that went back gives an
    // elapsed time of 0, which is not below it.
    const bool too_soon = now < last || interval < timing.interval_us;
    // Either condition suffices: with limits of 10 packets and 25000 us, 10 packets after 3000 us
    // are enough, and so is one packet after 25000 us.
    return !(too_soon && ack.packets_since_feedback() < timing.every_packets);
}

bool feedback_due_at(const AckState& ack, const FeedbackTiming& timing, std::int64_t now, std::int64_t& at) noexcept {
    if (!ack.due()) return false;
    if (feedback_due(ack, timing, now)) {
        at = now;
        return true;
    }
    // Not due yet, so a feedback was sent, at or before now, and too few packets came since.
    const std::uint64_t interval = std::min<std::uint64_t>(timing.interval_us, INT64_MAX);
    at = add_us(ack.last_feedback(), static_cast<std::int64_t>(interval));
    return true;
}

bool build_feedback(AckState& ack, DeliveryQueue& queue, const FeedbackTiming& timing, std::uint32_t stream,
                    std::int64_t now, std::vector<std::uint8_t>& out) {
    if (!feedback_due(ack, timing, now)) return false;
    Feedback fb;
    fb.stream_id = stream;
    if (ack.has_largest()) {
        fb.largest_received = static_cast<std::uint32_t>(ack.largest());
        const std::int64_t delay = elapsed(now, ack.largest_time());
        // Saturates, because a plain cast would turn 2^32 + 5 us into 5.
        fb.ack_delay_us = delay >= (std::int64_t{1} << 32) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(delay);
    }
    fb.received_count = static_cast<std::uint32_t>(ack.received_count());
    fb.next_expected = static_cast<std::uint32_t>(ack.next_expected());
    fb.max_gap = static_cast<std::uint16_t>(std::min<std::uint64_t>(ack.max_gap(), 0xFFFF));
    fb.range_count = ack.started() ? collect_ranges(ack, fb.ranges) : 0;
    const std::size_t m = std::min(queue.repaired().size(), max_feedback_repaired);
    // The resize can throw, so it comes before ESIs leave the queue and before the state is
    // marked.
    out.resize(feedback_length(fb.range_count, m));
    fb.repaired_count = static_cast<std::uint8_t>(m);
    for (std::size_t i = 0; i < m; ++i) fb.repaired[i] = queue.take_repaired();
    write_feedback(fb, out.data());
    // Checked after the loop, so the flag tells whether ESIs are left over for a later packet.
    ack.feedback_written(now, !queue.repaired().empty());
    return true;
}

}  // namespace mirantel::linkcoding
