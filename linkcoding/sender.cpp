#include "linkcoding/sender.h"

#include <cmath>

namespace mirantel::linkcoding {

std::uint32_t draw_stream_id(StreamIdSource source) noexcept {
    for (std::uint32_t i = 1; i <= stream_id_tries; ++i) {
        const StreamIdSample v = source();
        const std::uint32_t id = v.random ^ static_cast<std::uint32_t>(v.clock_ns >> 32) ^
                                 (i * stream_id_spread) ^ static_cast<std::uint32_t>(v.clock_ns);
        if (id != 0) return id;
    }
    return 1;
}

RlcSender::RlcSender(const SenderSettings& settings, std::uint32_t stream_id)
    : TaggedObject{tag_value},
      settings_(settings),
      stream_id_(stream_id),
      retained_(settings.retained_packets),
      ratio_(settings.repair_ratio) {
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
    ++next_packet_number_;
    record_send_time(pn, now);
    return pn;
}

void RlcSender::retain(std::uint64_t packet_number, std::span<const std::uint8_t> body, std::int64_t deadline,
                       std::int64_t now) {
    if (settings_.retransmit()) retained_.retain(packet_number, body, deadline, now);
}

std::int32_t RlcSender::set_max_ratio(double ratio) noexcept {
    if (!std::isfinite(ratio) || !(ratio >= 0.0)) return RLC_INVALID;
    max_ratio_ = ratio;
    return RLC_OK;
}

}  // namespace mirantel::linkcoding
