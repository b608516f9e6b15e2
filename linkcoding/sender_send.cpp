// The sender's time-driven side: a frame in, its repair share out now or later, and the
// timers that send scheduled repairs, clean up and retransmit on timeout.
#include <algorithm>
#include <cmath>

#include "linkcoding/packet.h"
#include "linkcoding/rlc.h"
#include "linkcoding/sender.h"
#include "linkcoding/time_math.h"

namespace mirantel::linkcoding {

std::int32_t RlcSender::send_adu(const std::uint8_t* frame, std::uint32_t length, std::int64_t deadline,
                                 std::int64_t now) {
    if (now >= deadline) return RLC_STALE;
    // Decided before the window moves, so that a refused frame changes nothing.
    if (const std::int32_t status = window_.check_frame(frame, length); status != RLC_OK) return status;

    const double d = rtt_.one_way_delay();
    // Symbols that would reach the receiver only after their deadline stop being protected.
    const std::int64_t arrival = time_after(now, d);
    window_.expire_window(arrival);
    std::vector<std::uint8_t>& body = body_buffer_;
    if (const std::int32_t status = window_.encode_frame(settings_.flow_id, frame, length, deadline, body);
        status != RLC_OK) {
        return status;
    }
    const auto c = static_cast<std::uint32_t>(frame_symbol_count(length, settings_.symbol_size));
    const std::uint64_t pn = send_packet(PacketKind::source, body, now);
    retransmit_budget_.note_source(static_cast<std::uint32_t>(body.size()), now);
    retain(pn, body, deadline, now);
    in_flight_.add(now, deadline, c, arrival);
    redundancy_.update_ratio(now, loss_);

    const std::int64_t t = deadline - now;
    const double r = redundancy_.frame_ratio(t, rtt_);
    // Double precision, this order: the fractions carried decide which frames get a repair.
    const double a = static_cast<double>(c) * r + repair_accumulator_;
    std::uint64_t k = 0;
    if (a >= 1) {
        k = static_cast<std::uint64_t>(a);
        repair_accumulator_ = a - static_cast<double>(k);
    } else {
        repair_accumulator_ = a;
    }
    if (k == 0) return RLC_OK;
    if (single_parity()) k = 1;
    if (settings_.repair_spread <= 0) {
        send_repairs_now(k, now);
    } else {
        schedule_repairs(k, t, d, deadline, now);
    }
    return RLC_OK;
}

void RlcSender::send_repairs_now(std::uint64_t k, std::int64_t now) {
    for (std::uint64_t i = 0; i < k && window_.count() > 0; ++i) {
        if (window_.make_repair(1, body_buffer_) != RLC_OK) return;
        send_packet(PacketKind::repair, body_buffer_, now);
    }
}

// Spreads k repairs evenly over part of the frame's remaining budget: what is left after the
// one-way delay and the mean age of the frames they protect.
void RlcSender::schedule_repairs(std::uint64_t k, std::int64_t time_to_deadline, double one_way_delay,
                                 std::int64_t deadline, std::int64_t now) {
    schedule_.make_room(k);
    const double age = in_flight_.mean_age(now);
    const double slack = static_cast<double>(time_to_deadline) - one_way_delay - age;
    const double spread = std::min(settings_.repair_spread * std::max(slack, 0.0), max_repair_spread_us);
    const double kd = static_cast<double>(k);
    for (std::uint64_t j = 1; j <= k; ++j) {
        const double offset = std::trunc(static_cast<double>(j) * spread / kd);
        const std::int64_t at = std::min(time_after(now, offset > 0 ? offset : 0.0), max_schedule_time_us);
        schedule_.add(at, deadline);
    }
}

void RlcSender::tick(std::int64_t now) {
    redundancy_.update_ratio(now, loss_);
    send_due_repairs(now);

    auto& entries = retained_.entries();
    for (auto it = entries.begin(); it != entries.end();) {
        it = it->second.deadline <= now ? retained_.erase(it) : std::next(it);
    }
    in_flight_.expire(time_after(now, rtt_.one_way_delay()));

    if (settings_.retransmit() && rtt_.has_rtt() && retained_.size() != 0) retransmit_on_timeout(now);
}

bool RlcSender::next_due(std::int64_t now, std::int64_t& at) const noexcept {
    std::int64_t best = INT64_MAX;
    if (!queue_.empty()) best = now;
    if (!schedule_.empty()) best = std::min(best, schedule_.earliest().send_at);
    if (std::int64_t eval = 0; redundancy_.next_evaluation(now, eval)) best = std::min(best, eval);
    if (settings_.retransmit() && rtt_.has_rtt()) {
        // Entries are numbered in the order they were last sent, so their send times only grow:
        // once an entry's first time-out is past the best found, no later entry can beat it.
        const double base = rtt_.srtt() + std::max(timeout_floor_us, 4 * rtt_.rttvar()) + timeout_margin_us;
        for (const auto& [pn, entry] : retained_.entries()) {
            if (time_after(entry.last_sent_us, std::ceil(base)) >= best) break;
            if (entry.retransmissions >= max_retransmissions) continue;
            best = std::min(best, time_after(entry.last_sent_us, std::ceil(std::ldexp(base, entry.retransmissions))));
        }
    }
    if (best == INT64_MAX) return false;
    at = best;
    return true;
}

// A scheduled repair covers whatever the window holds when its time comes; it is dropped once
// its frame's deadline has passed.
void RlcSender::send_due_repairs(std::int64_t now) {
    while (!schedule_.empty() && schedule_.earliest().send_at <= now) {
        const std::int64_t deadline = schedule_.earliest().deadline;
        schedule_.pop_earliest();
        if (now >= deadline) continue;
        window_.expire_window(time_after(now, rtt_.one_way_delay()));
        if (window_.count() == 0) continue;
        if (window_.make_repair(1, body_buffer_) == RLC_OK) send_packet(PacketKind::repair, body_buffer_, now);
    }
}

// Source packets unacknowledged for 2^n x (srtt + max(1 ms, 4 x rttvar) + 25 ms) after their
// n-th send are sent again, at most three times in all and four packets per tick, while the
// budget lasts.
void RlcSender::retransmit_on_timeout(std::int64_t now) {
    const double base = rtt_.srtt() + std::max(timeout_floor_us, 4 * rtt_.rttvar()) + timeout_margin_us;
    const double late = 0.5 * rtt_.srtt();
    std::uint64_t due[timeout_retransmits_per_tick];
    int count = 0;
    for (const auto& [pn, entry] : retained_.entries()) {
        if (count == timeout_retransmits_per_tick) break;
        const double idle = static_cast<double>(std::max<std::int64_t>(elapsed_us(now, entry.last_sent_us), 0));
        if (entry.retransmissions < max_retransmissions && idle >= std::ldexp(base, entry.retransmissions)) {
            due[count++] = pn;
        }
    }
    auto& entries = retained_.entries();
    for (int i = 0; i < count; ++i) {
        const auto it = entries.find(due[i]);
        if (it == entries.end()) continue;
        const RetainedPacket& entry = it->second;
        const double left = static_cast<double>(std::max<std::int64_t>(elapsed_us(entry.deadline, now), 0));
        if (repaired_.contains(entry.esi) || left <= late) {
            retained_.erase(it);  // rebuilt by the receiver, or too late to help
        } else if (retransmit_budget_.take(static_cast<std::uint32_t>(entry.body.size()), now)) {
            resend(it, now);
        } else {
            return;  // kept: a later tick may find budget again
        }
    }
}

}  // namespace mirantel::linkcoding
