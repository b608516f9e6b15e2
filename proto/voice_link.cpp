// proto/voice_link.cpp -- the client's voice link over the link coding interface.
#include "proto/voice_link.h"

#include <algorithm>
#include <utility>

namespace mirantel {

namespace {

// Every frame is coded behind the flow byte and its length; a source packet adds its common
// header and ESI trailer.
constexpr std::size_t frame_prefix_len = linkcoding::adu_prefix_len;
constexpr std::size_t source_packet_overhead = linkcoding::common_header_len + linkcoding::esi_trailer_len;
// A due feedback packet goes straight into a transport plaintext.
static_assert(link_feedback_capacity <= max_transport_plaintext);
// Frames heard on a plain link and not yet collected; beyond this new ones are dropped.
constexpr std::size_t plain_inbox_frames = 256;
// The link's clock is unsigned, the pair's the process clock.
std::int64_t signed_time(std::uint64_t now) noexcept {
    return now > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(now);
}

}  // namespace

std::optional<VoiceLink> VoiceLink::coded(std::uint8_t link_mode) noexcept {
    std::optional<LinkPair> pair = LinkPair::create(link_mode);
    if (!pair) return std::nullopt;
    VoiceLink link;
    link.pair_ = std::move(pair);
    try {
        link.buffer_.resize(std::max(link_frame_capacity, link_packet_capacity));
    } catch (...) {
        return std::nullopt;
    }
    return link;
}

// Without a pair the methods take their plain branches: frames pass unchanged through plain_out_
// and plain_in_, with no feedback or repair.
VoiceLink VoiceLink::plain() noexcept { return VoiceLink(); }

std::size_t VoiceLink::max_frame_len() const noexcept {
    if (!is_coded()) return max_transport_plaintext;
    const RlcSenderConfig records = voice_sender_config(pair_->mode());
    const std::size_t by_window = std::size_t{records.window_symbols} * records.symbol_size - frame_prefix_len;
    return std::min(by_window, max_transport_plaintext - source_packet_overhead);
}

VoiceStatus VoiceLink::send_frame(std::span<const std::uint8_t> frame, std::uint64_t now) noexcept {
    if (frame.size() > max_frame_len()) return VoiceStatus::too_long;
    if (!is_coded()) {
        try {
            plain_out_.emplace_back(frame);
        } catch (...) {
            return VoiceStatus::rejected;
        }
    } else if (pair_->send_frame(frame, signed_time(now)) != LinkStatus::ok) {
        return VoiceStatus::rejected;
    }
    ++counters_.frames_sent;
    return VoiceStatus::ok;
}

VoiceStatus VoiceLink::take(OuterType type, std::span<const std::uint8_t> plaintext, std::uint64_t now) noexcept {
    if (type != OuterType::Voice && type != OuterType::LinkFeedback) return VoiceStatus::not_voice;
    LinkStatus status = LinkStatus::ok;
    if (type == OuterType::LinkFeedback) {
        if (!is_coded()) return VoiceStatus::ok;   // a plain link has no sender to inform
        status = pair_->take_feedback(plaintext, signed_time(now));
    } else if (is_coded()) {
        status = pair_->receive(plaintext, signed_time(now));
    } else if (plaintext.size() > max_transport_plaintext || plain_in_.size() >= plain_inbox_frames) {
        ++counters_.frames_dropped;
        return VoiceStatus::rejected;
    } else {
        try {
            plain_in_.emplace_back(plaintext);
        } catch (...) {
            status = LinkStatus::limit;
        }
    }
    if (refused(status)) {
        ++counters_.packets_rejected;
        return VoiceStatus::rejected;
    }
    return VoiceStatus::ok;
}

void VoiceLink::tick(std::uint64_t now) noexcept {
    if (is_coded()) pair_->tick(signed_time(now));
}

bool VoiceLink::poll_packet(std::uint64_t now, VoicePacket& out) noexcept {
    if (!is_coded()) {
        if (plain_out_.empty()) return false;
        out.type = OuterType::Voice;
        out.payload = plain_out_.front();
        plain_out_.pop_front();
        return true;
    }
    if (const auto length = pair_->poll_feedback(signed_time(now), out.payload.resize(link_feedback_capacity))) {
        out.type = OuterType::LinkFeedback;
        out.payload.resize(*length);
        return true;
    }
    // The sender's packets of frames up to max_frame_len() fit one transport plaintext; one that
    // did not could never be sent and is dropped rather than left blocking the queue.
    while (const auto length = pair_->poll_packet(buffer_)) {
        if (*length > max_transport_plaintext) continue;
        out.type = OuterType::Voice;
        out.payload.assign(std::span(buffer_).first(*length));
        return true;
    }
    out.payload.resize(0);
    return false;
}

bool VoiceLink::next_frame(VoiceFrame& out) {
    if (!is_coded()) {
        if (plain_in_.empty()) return false;
        out.bytes.assign(plain_in_.front().begin(), plain_in_.front().end());
        out.repaired = false;
        plain_in_.pop_front();
        ++counters_.frames_heard;
        return true;
    }
    const auto frame = pair_->next_frame(buffer_);
    if (!frame) {
        out.bytes.clear();
        return false;
    }
    out.bytes.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(frame->length));
    out.repaired = frame->repaired;
    ++counters_.frames_heard;
    counters_.frames_repaired += out.repaired;
    return true;
}

}  // namespace mirantel
