// proto/voice_link.cpp -- the client's voice link over the link coding interface.
#include "proto/voice_link.h"

#include <algorithm>
#include <utility>

namespace mirantel {

namespace {

// Records of the voice path; the server creates its pairs with the same values.
constexpr std::uint8_t coding_field_degree = 8;
constexpr std::uint8_t voice_flow_id = 1;
// Twice the sender's window of 8 symbols.
constexpr std::uint32_t receiver_window_symbols = 16;
constexpr std::uint32_t feedback_every_packets = 2;
constexpr std::uint64_t feedback_interval_us = 80'000;
constexpr std::uint64_t receiver_memory_limit = 65'536;
constexpr std::uint16_t sender_window_symbols = 8;
constexpr std::uint8_t all_coefficients_non_zero = 15;
constexpr std::uint32_t retained_packets = 256;
constexpr double repair_ratio = 0.2;
constexpr double repair_spread = 0.5;
constexpr std::uint64_t initial_rtt_us = 80'000;
constexpr std::uint64_t min_rtt_window_us = 10'000'000;

constexpr std::uint16_t mode_1_symbol_size = 112;
constexpr std::uint16_t other_mode_symbol_size = 80;

// Every frame is coded behind a 3-byte prefix (flow byte and length).
constexpr std::size_t frame_prefix_len = 3;
// A source packet is its 9-byte header, the frame and a 4-byte ESI trailer.
constexpr std::size_t source_packet_overhead = 13;
// Frames heard on a plain link and not yet collected; beyond this new ones are dropped.
constexpr std::size_t plain_inbox_frames = 256;
// First buffer for a decoded frame; a larger one is fetched again at its own size.
constexpr std::size_t first_frame_buffer = 512;

// The coding interface takes 32-bit lengths; the cast is exact for spans below 4 GiB.
std::uint32_t u32_size(std::span<const std::uint8_t> s) noexcept { return static_cast<std::uint32_t>(s.size()); }

}  // namespace

// Every mode other than 1 gets the smaller size. Both configurations and the frame limit take
// their size from here, so sender, receiver and max_frame_len agree.
std::uint16_t voice_symbol_size(std::uint8_t link_mode) noexcept {
    return link_mode == 1 ? mode_1_symbol_size : other_mode_symbol_size;
}

RlcReceiverConfig voice_receiver_config(std::uint8_t link_mode) noexcept {
    // Zero-initialised, so a field not set below holds 0 rather than stray bytes.
    RlcReceiverConfig c{};
    c.struct_size = sizeof(RlcReceiverConfig);
    c.symbol_size = voice_symbol_size(link_mode);
    c.field_degree = coding_field_degree;
    c.flow_id = voice_flow_id;
    c.window_symbols = receiver_window_symbols;
    c.feedback_every_packets = feedback_every_packets;
    c.feedback_interval_us = feedback_interval_us;
    c.memory_limit_bytes = receiver_memory_limit;
    return c;
}

RlcSenderConfig voice_sender_config(std::uint8_t link_mode) noexcept {
    RlcSenderConfig c{};
    c.struct_size = sizeof(RlcSenderConfig);
    c.symbol_size = voice_symbol_size(link_mode);
    c.window_symbols = sender_window_symbols;
    c.field_degree = coding_field_degree;
    c.density_threshold = all_coefficients_non_zero;
    c.flow_id = voice_flow_id;
    c.flags = RLC_FLAG_RETRANSMIT | RLC_FLAG_ADAPTIVE_RATIO;
    c.stream_id = 0;   // a random one per sender
    c.retained_packets = retained_packets;
    c.repair_ratio = repair_ratio;
    c.repair_spread = repair_spread;
    c.initial_rtt_us = initial_rtt_us;
    c.min_rtt_window_us = min_rtt_window_us;
    return c;
}

std::optional<VoiceLink> VoiceLink::coded(std::uint8_t link_mode) noexcept {
    std::optional<LinkPair> pair = LinkPair::create(link_mode);
    // A failed pair is reported as nullopt instead of falling back to a plain link, so that choice
    // stays with the caller.
    if (!pair) return std::nullopt;
    VoiceLink link;
    link.pair_ = std::move(pair);
    link.symbol_size_ = voice_symbol_size(link_mode);
    return link;
}

// Without a pair the methods take their plain branches: frames pass unchanged through plain_out_
// and plain_in_, with no feedback or repair.
VoiceLink VoiceLink::plain() noexcept { return VoiceLink(); }

std::size_t VoiceLink::max_frame_len() const noexcept {
    if (!is_coded()) return max_transport_plaintext;
    // A frame and its prefix must fit the sender's window: 8 * 112 - 3 = 893 bytes in mode 1 and 8
    // * 80 - 3 = 637 in the others.
    const std::size_t by_window = std::size_t{sender_window_symbols} * symbol_size_ - frame_prefix_len;
    // The second bound makes a source packet fit one transport plaintext: 1254 - 13 = 1241 bytes.
    // With the present symbol sizes the window is the tighter bound.
    return std::min(by_window, max_transport_plaintext - source_packet_overhead);
}

VoiceStatus VoiceLink::send_frame(std::span<const std::uint8_t> frame, std::uint64_t now) noexcept {
    if (frame.size() > max_frame_len()) return VoiceStatus::too_long;
    if (!is_coded()) {
        // The method is noexcept, so an allocation failure that escaped would end the program; it
        // becomes a rejected frame instead.
        try {
            plain_out_.emplace_back(frame);
        } catch (...) {
            return VoiceStatus::rejected;
        }
    } else if (const std::uint64_t deadline = now + voice_frame_deadline_us;
               rlc_sender_send_adu(pair_->sender(), frame.data(), u32_size(frame), deadline, now) != RLC_OK) {
        return VoiceStatus::rejected;
    }
    // Counts frames accepted for sending, not packets: a frame may still be waiting for
    // poll_packet.
    ++counters_.frames_sent;
    return VoiceStatus::ok;
}

VoiceStatus VoiceLink::take(OuterType type, std::span<const std::uint8_t> plaintext, std::uint64_t now) noexcept {
    // Other packet types are handed back before any state or counter changes, so the caller can
    // route them elsewhere.
    if (type != OuterType::Voice && type != OuterType::LinkFeedback) return VoiceStatus::not_voice;
    std::int32_t status = RLC_OK;
    if (type == OuterType::LinkFeedback) {
        if (!is_coded()) return VoiceStatus::ok;   // a plain link has no sender to inform
        status = rlc_sender_input_feedback(pair_->sender(), plaintext.data(), u32_size(plaintext), now);
    } else if (is_coded()) {
        status = rlc_receiver_input(pair_->receiver(), plaintext.data(), u32_size(plaintext), now);
    } else if (plaintext.size() > max_transport_plaintext || plain_in_.size() >= plain_inbox_frames) {
        // A frame refused by the plain inbox counts as dropped, separately from the
        // packets_rejected count below.
        ++counters_.frames_dropped;
        return VoiceStatus::rejected;
    } else {
        try {
            plain_in_.emplace_back(plaintext);
        } catch (...) {
            // The failed allocation becomes a status code, so it goes through the same test as the
            // coding calls.
            status = RLC_LIMIT;
        }
    }
    // Only negative codes are failures; zero and positive ones count as accepted.
    if (status < 0) {
        ++counters_.packets_rejected;
        return VoiceStatus::rejected;
    }
    return VoiceStatus::ok;
}

void VoiceLink::tick(std::uint64_t now) noexcept {
    // A plain link keeps no timed state, so there is nothing to advance.
    if (is_coded()) (void)rlc_sender_tick(pair_->sender(), now);
}

// Hands out at most one packet per call, so the caller repeats it until it returns false. On a
// coded link the receiver's feedback is asked for before the sender's packets, so waiting feedback
// goes out ahead of voice.
bool VoiceLink::poll_packet(std::uint64_t now, VoicePacket& out) noexcept {
    if (!is_coded()) {
        if (plain_out_.empty()) return false;
        out.type = OuterType::Voice;
        // Copied out before the pop, which destroys the queued element.
        out.payload = plain_out_.front();
        plain_out_.pop_front();
        return true;
    }
    // Every packet either side produces fits one transport plaintext; a larger one could not be
    // sent anyway, so -3 simply leaves it where it is.
    auto room = out.payload.resize(max_transport_plaintext);
    std::uint32_t length = 0;
    if (rlc_receiver_poll_feedback(pair_->receiver(), now, room.data(), u32_size(room), &length) == RLC_OK) {
        out.type = OuterType::LinkFeedback;
        // The payload was opened to full size for the call and is now cut to the bytes written.
        out.payload.resize(length);
        return true;
    }
    if (rlc_sender_poll_packet(pair_->sender(), room.data(), u32_size(room), &length) == RLC_OK) {
        out.type = OuterType::Voice;
        out.payload.resize(length);
        return true;
    }
    // Undoes the enlargement above, so the caller does not see a full-size payload with no packet
    // in it.
    out.payload.resize(0);
    return false;
}

// Delivers one received frame per call and returns false when none is ready. The storage of
// out.bytes is reused, so passing the same object again avoids repeated allocation.
bool VoiceLink::next_frame(VoiceFrame& out) {
    if (!is_coded()) {
        if (plain_in_.empty()) return false;
        out.bytes.assign(plain_in_.front().begin(), plain_in_.front().end());
        out.repaired = false;
        plain_in_.pop_front();
        ++counters_.frames_heard;
        return true;
    }
    RlcAduInfo info{};
    info.struct_size = sizeof(RlcAduInfo);
    // Offers all the capacity already there, and at least 512 bytes. Once a frame of 800 bytes has
    // enlarged the buffer, the next one of that size fits at the first attempt.
    out.bytes.resize(std::max(out.bytes.capacity(), first_frame_buffer));
    std::int32_t status = rlc_receiver_poll_adu(pair_->receiver(), &info, out.bytes.data(), u32_size(out.bytes));
    if (status == RLC_BUFFER_TOO_SMALL) {
        // The retry relies on the first call leaving the frame queued and reporting its length: a
        // 600-byte frame fails with 512 bytes, then is fetched with 600.
        out.bytes.resize(info.length);
        status = rlc_receiver_poll_adu(pair_->receiver(), &info, out.bytes.data(), u32_size(out.bytes));
    }
    if (status != RLC_OK) {
        // Cleared so that the buffer's filler bytes are not taken for a frame.
        out.bytes.clear();
        return false;
    }
    out.bytes.resize(info.length);
    out.repaired = info.repaired != 0;
    ++counters_.frames_heard;
    // The flag adds 1 for a repaired frame and 0 otherwise, so repaired frames are also part of
    // frames_heard.
    counters_.frames_repaired += out.repaired;
    return true;
}

}  // namespace mirantel
