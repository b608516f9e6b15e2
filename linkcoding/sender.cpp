/*
 * Draws the stream identifier, sets up the sender and gives outgoing packets their numbers.
 * send_packet queues a body under next_packet_number_, then records the send time under the same
 * number, from which RTT samples can be taken. resend takes a retained body along that path again
 * under a new number and moves its entry there.
 */
#include "linkcoding/sender.h"

#include "linkcoding/coefficients.h"

namespace mirantel::linkcoding {

std::uint32_t draw_stream_id(StreamIdSource source) noexcept {
    // The multiplier is odd, so its product with i differs in 32 bits for each try (i = 2 gives
    // 0x3C6EF372): a source stuck on one sample can yield 0 at most once.
    for (std::uint32_t i = 1; i <= stream_id_tries; ++i) {
        const StreamIdSample v = source();
        const std::uint32_t id = v.random ^ static_cast<std::uint32_t>(v.clock_ns >> 32) ^
                                 (i * stream_id_spread) ^ static_cast<std::uint32_t>(v.clock_ns);
        if (id != 0) return id;
    }
    return 1;
}

RlcSender::RlcSender(const SenderSettings& settings, std::uint32_t stream_id)
    : settings_(settings),
      stream_id_(stream_id),
      retained_(settings.retained_packets),
      rtt_(settings.min_rtt_window_us),
      redundancy_(settings),
      in_flight_(settings.window_symbols) {
    window_.configure({settings.symbol_size, settings.window_symbols, settings.field_degree,
                       settings.density_threshold});
}

void RlcSender::queue_packet(PacketKind kind, std::uint64_t packet_number, std::span<const std::uint8_t> body) {
    queue_.push(kind, stream_id_, static_cast<std::uint32_t>(packet_number), body);
}

void RlcSender::record_send_time(std::uint64_t packet_number, std::int64_t now) {
    send_times_.record(packet_number, now);
}

std::uint64_t RlcSender::send_packet(PacketKind kind, std::span<const std::uint8_t> body, std::int64_t now) {
    const std::uint64_t pn = next_packet_number_;
    queue_packet(kind, pn, body);
    // Advanced between the two steps: if queueing throws, the number stays free; if recording
    // throws, the number already queued is not given out twice.
    ++next_packet_number_;
    record_send_time(pn, now);
    return pn;
}

void RlcSender::retain(std::uint64_t packet_number, std::span<const std::uint8_t> body, std::int64_t deadline,
                       std::int64_t now) {
    if (settings_.retransmit()) retained_.retain(packet_number, body, deadline, now);
}

RetainedPackets::Map::iterator RlcSender::resend(RetainedPackets::Map::iterator it, std::int64_t now) {
    // Queued before renumber, because the body passed here belongs to the entry that renumber
    // moves.
    const std::uint64_t pn = send_packet(PacketKind::retransmit, it->second.body, now);
    return retained_.renumber(it, pn, now, static_cast<std::uint8_t>(it->second.retransmissions + 1));
}

// GF(2) with every coefficient 1: all repair symbols are the same parity, so one is enough.
bool RlcSender::single_parity() const noexcept {
    return settings_.field_degree == 1 && settings_.density_threshold == max_density_threshold;
}

}  // namespace mirantel::linkcoding
