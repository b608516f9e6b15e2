/*
 * Takes coded packets in and hands decoded frames and feedback out. A packet passes the parser,
 * the stream tracker and the packet-number check before the decoder sees it, and finished frames
 * move on to the delivery queue, which poll_adu empties one at a time. Recorded packet numbers
 * collect in the ack state, from which poll_feedback builds a packet that stays staged until a
 * buffer is large enough for it.
 */
#include "linkcoding/receiver.h"

#include <cstring>

#include "linkcoding/packet.h"

namespace mirantel::linkcoding {

namespace {

DecoderSettings decoder_settings(const ReceiverSettings& s) noexcept {
    return {s.symbol_size, s.field_degree, s.window_symbols, s.memory_limit_bytes};
}

// Adds `extra` to the big-endian 32-bit value at p, saturating.
void add_saturating_u32(std::uint8_t* p, std::uint64_t extra) noexcept {
    // Summed in 64 bits so that a carry out of the 32-bit field is seen and clamped instead of
    // wrapping to a small delay.
    const std::uint64_t sum = std::uint64_t{get_u32(p)} + extra;
    put_u32(p, sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum));
}

constexpr std::size_t ack_delay_offset = 9;
constexpr std::size_t ack_delay_end = ack_delay_offset + 4;

}  // namespace

RlcReceiver::RlcReceiver(const ReceiverSettings& settings)
    : settings_(settings),
      timing_{settings.feedback_every_packets, settings.feedback_interval_us},
      decoder_(decoder_settings(settings)),
      delivery_(settings.memory_limit_bytes) {}

void RlcReceiver::move_decoded() {
    DecodedList& list = decoder_.decoded();
    if (!list.empty()) delivery_.take_from(list);
}

// Everything about the old stream goes; frames already decoded stay for the caller.
void RlcReceiver::start_new_stream() noexcept {
    decoder_.reset();
    ack_.clear();
    delivery_.clear_repaired();
    // A staged packet reports the old stream's numbers, so it is dropped and a later poll builds
    // afresh.
    staged_ = false;
}

DecodeResult RlcReceiver::decode(const CodedPacket& packet, std::span<const std::uint8_t> payload) {
    if (packet.kind == PacketKind::repair) return decoder_.decode_repair(payload);
    return decoder_.decode_source(settings_.flow_id, payload);
}

std::int32_t RlcReceiver::input(std::span<const std::uint8_t> bytes, std::int64_t now) {
    CodedPacket packet;
    if (parse_coded_packet(bytes, settings_.symbol_size, settings_.window_symbols, packet) != RLC_OK) {
        return RLC_INVALID;
    }
    // A full queue refuses the packet before the tracker or the ack state sees it. The test is
    // repeated after the move because the moved frames can themselves fill the queue.
    if (delivery_.full()) return RLC_LIMIT;
    move_decoded();
    if (delivery_.full()) return RLC_LIMIT;

    switch (tracker_.check(packet.stream_id, packet.packet_number, packet.first_esi)) {
        case StreamVerdict::stale: return RLC_STALE;
        case StreamVerdict::adopted: start_new_stream(); break;
        case StreamVerdict::current: break;
    }

    const ExtendedNumber number = ack_.extend(packet.packet_number);
    if (number.invalid) return RLC_INVALID;

    // Until the window has passed the guard ESI, a packet that does not start after it is kept
    // from the decoder, yet its number is recorded so that feedback still counts it.
    if (tracker_.guard_armed()) {
        if (decoder_.window_past(tracker_.guard_esi())) {
            tracker_.disarm_guard();
        } else if (!esi_after(packet.first_esi, tracker_.guard_esi())) {
            if (number.recordable) ack_.record(number.value, now, number.reset);
            return RLC_STALE;
        }
    }

    // The decoder never reads the tracker, so the packet's last ESI is noted only once the decoder
    // has taken it: neither a refused packet nor one held back for an unconfirmed jump moves it.
    const DecodeResult result = decode(packet, bytes.subspan(common_header_len));
    // These statuses return before the number is recorded, so a refused packet is not
    // acknowledged.
    if (result.status == RLC_INVALID || result.status == RLC_LIMIT || result.status == RLC_UNCONFIGURED) {
        return result.status;
    }
    if (!result.held_for_jump) {
        tracker_.note_last_esi(packet.last_esi);
        if (number.recordable) ack_.record(number.value, now, number.reset);
    }
    move_decoded();
    return result.status;
}

bool RlcReceiver::next_feedback_at(std::int64_t now, std::int64_t& at) const noexcept {
    if (staged_) {
        at = now;
        return true;
    }
    return feedback_due_at(ack_, timing_, now, at);
}

std::int32_t RlcReceiver::poll_feedback(std::int64_t now, std::uint8_t* buffer, std::uint32_t capacity,
                                        std::uint32_t& out_length) {
    // A packet left staged by a missing or short buffer is offered again, not rebuilt.
    if (!staged_) {
        if (!build_feedback(ack_, delivery_, timing_, tracker_.current(), now, staged_bytes_)) return RLC_NONE;
        staged_ = true;
        staged_at_ = now;
    }
    out_length = static_cast<std::uint32_t>(staged_bytes_.size());
    if (buffer == nullptr || capacity < staged_bytes_.size()) return RLC_BUFFER_TOO_SMALL;
    std::memcpy(buffer, staged_bytes_.data(), staged_bytes_.size());
    // The delay counts until the packet actually leaves, not until it was built.
    if (staged_bytes_.size() >= ack_delay_end && now > staged_at_) {
        // Only the caller's copy is changed: a packet staged at 1000 and taken at 1400 leaves with
        // 400 added to its delay.
        add_saturating_u32(buffer + ack_delay_offset, static_cast<std::uint64_t>(now - staged_at_));
    }
    staged_ = false;
    return RLC_OK;
}

std::int32_t RlcReceiver::poll_adu(RlcAduInfo& info, std::uint8_t* buffer, std::uint32_t capacity) {
    if (delivery_.empty()) move_decoded();
    if (delivery_.empty()) return RLC_NONE;
    // This refers into the queue, so the bytes must be copied before pop_front.
    const DeliveredFrame& frame = delivery_.front();
    info.esi = frame.esi;
    info.length = static_cast<std::uint32_t>(frame.bytes.size());
    info.flow_id = frame.flow;
    info.repaired = frame.repaired ? 1 : 0;
    info.reserved[0] = info.reserved[1] = 0;
    // An empty frame needs no buffer and is delivered even when the pointer is null.
    if (!frame.bytes.empty()) {
        if (buffer == nullptr || capacity < frame.bytes.size()) return RLC_BUFFER_TOO_SMALL;
        std::memcpy(buffer, frame.bytes.data(), frame.bytes.size());
    }
    delivery_.pop_front();
    return RLC_OK;
}

}  // namespace mirantel::linkcoding
