// linkcoding/sender.h -- the RlcSender object: settings, stream identifier, encoding window,
// outgoing queue, send times, retained packets, the estimators and the repair and
// retransmission schedule. Deterministic: the same calls with the same times (and a fixed
// stream identifier) queue the same bytes. One thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "linkcoding/config.h"
#include "linkcoding/encoder.h"
#include "linkcoding/handle.h"
#include "linkcoding/in_flight.h"
#include "linkcoding/loss_estimator.h"
#include "linkcoding/packet_queue.h"
#include "linkcoding/redundancy.h"
#include "linkcoding/repair_schedule.h"
#include "linkcoding/repaired_set.h"
#include "linkcoding/retained.h"
#include "linkcoding/retransmit_budget.h"
#include "linkcoding/rtt_estimator.h"
#include "linkcoding/send_times.h"

namespace mirantel::linkcoding {

inline constexpr int stream_id_tries = 16;
inline constexpr std::uint32_t stream_id_spread = 0x9E3779B9u;

// Scheduling limits.
inline constexpr double max_repair_spread_us = 1000000;
inline constexpr std::int64_t max_schedule_time_us = (std::int64_t{1} << 62) - 1;
inline constexpr double timeout_floor_us = 1000;         // least RTT variation allowance
inline constexpr double timeout_margin_us = 25000;
// A retained packet is sent again at most this often over its life, by timeout and fast
// retransmission together: feedback that keeps naming it lost cannot make it go out more.
inline constexpr std::uint8_t max_retransmissions = 3;
inline constexpr int timeout_retransmits_per_tick = 4;
inline constexpr std::uint64_t fast_retransmit_reorder_packets = 3;  // this far below the ack edge = lost
inline constexpr double fast_retransmit_rtt_factor = 1.125;
inline constexpr int fast_retransmits_per_feedback = 64;

// One draw for the stream identifier: a nondeterministic value and the clock in nanoseconds.
struct StreamIdSample {
    std::uint32_t random = 0;
    std::uint64_t clock_ns = 0;
};
using StreamIdSource = StreamIdSample (*)() noexcept;

// Draws a non-zero stream identifier: up to 16 tries i = 1..16 of
// r XOR (t >> 32) XOR (i x 0x9E3779B9) XOR t in 32 bits, each with a fresh sample; 1 when every
// try gives 0.
std::uint32_t draw_stream_id(StreamIdSource source) noexcept;

// The working object behind a handle (lazy_handles.h makes it at its first input).
class RlcSender {
public:
    // Allocates the window; `stream_id` must be non-zero. Throws std::bad_alloc.
    RlcSender(const SenderSettings& settings, std::uint32_t stream_id);

    // The frame entry point: expires what can no longer arrive in time, encodes and queues the
    // source packet, retains it, updates the in-flight list and the ratio, then sends or
    // schedules the frame's share of repair packets.
    // 0; 6 now is not before deadline; -1 frame null with a length or over 65535 bytes; -2 more
    // symbols than the window holds. Every refusal leaves the sender unchanged.
    // Throws std::bad_alloc.
    [[nodiscard]] std::int32_t send_adu(const std::uint8_t* frame, std::uint32_t length, std::int64_t deadline,
                                        std::int64_t now);
    // The timers: ratio update, scheduled repairs, clean-up, timeout retransmission.
    // Throws std::bad_alloc.
    void tick(std::int64_t now);
    // The earliest time at which tick would do anything: a queued packet (now), a scheduled
    // repair, the ratio evaluation or a timeout retransmission. False when none is pending.
    // Never later than the truth; it may be earlier (a tick then finds nothing to do).
    bool next_due(std::int64_t now, std::int64_t& at) const noexcept;
    // One feedback packet: RTT, acknowledgements, repaired frames, loss estimate, fast
    // retransmission. 0; -1 malformed; 6 another stream (both change nothing).
    // Throws std::bad_alloc.
    [[nodiscard]] std::int32_t input_feedback(std::span<const std::uint8_t> packet, std::int64_t now);

    const SenderSettings& settings() const noexcept { return settings_; }
    std::uint32_t stream_id() const noexcept { return stream_id_; }

    // Queues [kind][stream_id][low 32 bits of packet_number][body].
    void queue_packet(PacketKind kind, std::uint64_t packet_number, std::span<const std::uint8_t> body);
    void record_send_time(std::uint64_t packet_number, std::int64_t now);
    // Queues a packet under next_packet_number, advances it and records the send time.
    // Returns the packet number used.
    std::uint64_t send_packet(PacketKind kind, std::span<const std::uint8_t> body, std::int64_t now);
    // Keeps a sent source packet for retransmission (only with the retransmit flag).
    void retain(std::uint64_t packet_number, std::span<const std::uint8_t> body, std::int64_t deadline,
                std::int64_t now);

    // 0; -1 unless `ratio` is finite and at least 0 (the bound is then unchanged).
    [[nodiscard]] std::int32_t set_max_ratio(double ratio) noexcept { return redundancy_.set_max_ratio(ratio); }
    double max_ratio() const noexcept { return redundancy_.max_ratio(); }
    double ratio() const noexcept { return redundancy_.ratio(); }
    double repair_accumulator() const noexcept { return repair_accumulator_; }

    std::uint64_t next_packet_number() const noexcept { return next_packet_number_; }
    std::uint64_t largest_acked_end() const noexcept { return largest_acked_end_; }

    EncodingWindow& window() noexcept { return window_; }
    PacketQueue& queue() noexcept { return queue_; }
    SendTimes& send_times() noexcept { return send_times_; }
    RetainedPackets& retained() noexcept { return retained_; }
    const RttEstimator& rtt() const noexcept { return rtt_; }
    const LossEstimator& loss() const noexcept { return loss_; }
    RedundancyControl& redundancy() noexcept { return redundancy_; }
    const InFlightFrames& in_flight() const noexcept { return in_flight_; }
    const RepairSchedule& schedule() const noexcept { return schedule_; }
    const RepairedSet& repaired() const noexcept { return repaired_; }
    // A scratch buffer for packet bodies, reused from packet to packet.
    std::vector<std::uint8_t>& body_buffer() noexcept { return body_buffer_; }

private:
    bool single_parity() const noexcept;
    void send_repairs_now(std::uint64_t k, std::int64_t now);
    void schedule_repairs(std::uint64_t k, std::int64_t time_to_deadline, double one_way_delay,
                          std::int64_t deadline, std::int64_t now);
    void send_due_repairs(std::int64_t now);
    void retransmit_on_timeout(std::int64_t now);
    void take_rtt_sample(const Feedback& feedback, std::int64_t now);
    void apply_ranges(const Feedback& feedback);
    void fast_retransmit(std::int64_t now);
    // Sends the retained packet at `it` again as kind 3 under a new number, moving its entry
    // there with one retransmission more. Returns the entry that followed `it`. The caller has
    // taken the body's bytes from the budget.
    RetainedPackets::Map::iterator resend(RetainedPackets::Map::iterator it, std::int64_t now);

    SenderSettings settings_;
    std::uint32_t stream_id_;
    EncodingWindow window_;
    PacketQueue queue_;
    SendTimes send_times_;
    RetainedPackets retained_;
    std::vector<std::uint8_t> body_buffer_;
    RttEstimator rtt_;
    LossEstimator loss_;
    RedundancyControl redundancy_;
    InFlightFrames in_flight_;
    RepairSchedule schedule_;
    RepairedSet repaired_;
    RetransmitBudget retransmit_budget_;
    double repair_accumulator_ = 0;  // fractional repair symbols carried from frame to frame
    std::uint64_t next_packet_number_ = 0;
    std::uint64_t largest_acked_end_ = 0;  // one past the highest acknowledged packet number
};

}  // namespace mirantel::linkcoding
