// Voice relay: the floor holder's packets are decoded through its link coding receiver (UDP) and
// every frame goes to every other member of the room, through that member's sender (UDP) or as
// it is (TCP). Also the clients' feedback on what the server sent them, and the link coding
// share of the tick.
#include <limits>
#include <vector>

#include "linkcoding/rlc.h"
#include "proto/voice_link.h"
#include "server/engine_impl.h"

namespace mirantel {

namespace {

constexpr std::uint32_t first_frame_buffer = 512;          // a larger frame is fetched again at its size
constexpr std::uint32_t max_frame_len = 65'536;
constexpr std::uint32_t first_feedback_buffer = 512;
constexpr std::uint32_t max_feedback_len = 65'568;
constexpr std::uint32_t first_packet_buffer = 1024;
constexpr std::uint32_t max_coded_packet_len = 65'568;

// The component's clock is unsigned; the engine's never goes below 0 in practice.
std::uint64_t link_time(std::int64_t now) noexcept { return now < 0 ? 0 : static_cast<std::uint64_t>(now); }

std::uint64_t link_deadline(std::int64_t now) noexcept {
    const std::uint64_t t = link_time(now);
    constexpr std::uint64_t far = std::numeric_limits<std::uint64_t>::max();
    return t > far - voice_frame_deadline_us ? far : t + voice_frame_deadline_us;
}

std::uint8_t* room_for(std::vector<std::uint8_t>& buffer, std::uint32_t length) {
    if (buffer.size() < length) buffer.resize(length);
    return buffer.data();
}

}  // namespace

void Engine::Impl::on_voice(Session& s, std::span<const std::uint8_t> payload, std::int64_t now,
                            std::vector<OutgoingPacket>& out) {
    // Anyone but the holder within its turn is dropped without a trace; the floor timers end
    // the turn.
    Room* room = accept_floor_voice(s, now);
    if (room == nullptr) return;

    voice_frames.clear();
    voice_frame_bytes.clear();
    if (!s.link) {
        // A TCP speaker sends one plain frame per packet.
        voice_frame_bytes.assign(payload.begin(), payload.end());
        voice_frames.emplace_back(0, payload.size());
    } else {
        void* receiver = s.link->receiver();
        if (rlc_receiver_input(receiver, payload.data(), static_cast<std::uint32_t>(payload.size()), link_time(now)) <
            0) {
            return;
        }
        for (;;) {
            const std::size_t at = voice_frame_bytes.size();
            RlcAduInfo info{};
            info.struct_size = sizeof info;
            voice_frame_bytes.resize(at + first_frame_buffer);
            std::int32_t status = rlc_receiver_poll_adu(receiver, &info, voice_frame_bytes.data() + at,
                                                        first_frame_buffer);
            if (status == RLC_BUFFER_TOO_SMALL && info.length <= max_frame_len) {
                voice_frame_bytes.resize(at + info.length);
                status = rlc_receiver_poll_adu(receiver, &info, voice_frame_bytes.data() + at, info.length);
            }
            if (status != RLC_OK) {
                voice_frame_bytes.resize(at);
                break;
            }
            voice_frame_bytes.resize(at + info.length);
            voice_frames.emplace_back(at, info.length);
        }
        send_link_feedback(s, now, out);
    }
    if (voice_frames.empty()) return;

    // The recipients in member order, fixed for this packet. Relaying neither adds nor removes
    // sessions, so the pointers stay valid throughout.
    voice_recipients.clear();
    for (const auto& [cid, key] : room->members) {
        if (cid == s.cid) continue;
        if (const auto it = sessions.find(cid); it != sessions.end()) voice_recipients.push_back(&it->second);
    }
    const std::uint64_t deadline = link_deadline(now);
    for (const auto& [offset, length] : voice_frames) {
        const std::span<const std::uint8_t> frame(voice_frame_bytes.data() + offset, length);
        ++counters.voice_frames_relayed;
        for (Session* r : voice_recipients) {
            if (!r->link) {
                send_transport(*r, OuterType::Voice, frame, out);
                continue;
            }
            // A frame the sender refuses (too long, deadline passed) is simply not relayed to r.
            (void)rlc_sender_send_adu(r->link->sender(), frame.data(), static_cast<std::uint32_t>(frame.size()),
                                      deadline, link_time(now));
            drain_sender(*r, out);
        }
    }
}

void Engine::Impl::on_link_feedback(Session& s, std::span<const std::uint8_t> payload, std::int64_t now,
                                    std::vector<OutgoingPacket>& out) {
    if (!s.link) return;   // TCP sessions carry no coded stream to give feedback on
    (void)rlc_sender_input_feedback(s.link->sender(), payload.data(), static_cast<std::uint32_t>(payload.size()),
                                    link_time(now));
    drain_sender(s, out);
}

void Engine::Impl::drain_sender(Session& s, std::vector<OutgoingPacket>& out) {
    if (!s.link) return;
    void* sender = s.link->sender();
    for (;;) {
        std::uint32_t length = 0;
        std::int32_t status =
            rlc_sender_poll_packet(sender, room_for(link_packet_buffer, first_packet_buffer), first_packet_buffer, &length);
        if (status == RLC_BUFFER_TOO_SMALL && length <= max_coded_packet_len) {
            status = rlc_sender_poll_packet(sender, room_for(link_packet_buffer, length), length, &length);
        }
        if (status != RLC_OK) return;
        // A packet too long to seal is lost for this session alone.
        send_transport(s, OuterType::Voice, std::span(link_packet_buffer).first(length), out);
    }
}

void Engine::Impl::send_link_feedback(Session& s, std::int64_t now, std::vector<OutgoingPacket>& out) {
    if (!s.link) return;
    void* receiver = s.link->receiver();
    std::uint32_t length = 0;
    std::int32_t status = rlc_receiver_poll_feedback(receiver, link_time(now),
                                                     room_for(link_packet_buffer, first_feedback_buffer),
                                                     first_feedback_buffer, &length);
    if (status == RLC_BUFFER_TOO_SMALL && length <= max_feedback_len) {
        status = rlc_receiver_poll_feedback(receiver, link_time(now), room_for(link_packet_buffer, length), length,
                                            &length);
    }
    if (status == RLC_OK) send_transport(s, OuterType::LinkFeedback, std::span(link_packet_buffer).first(length), out);
}

void Engine::Impl::service_links(std::int64_t now, std::vector<OutgoingPacket>& out) {
    // Servicing neither adds nor removes sessions, so the table can be walked directly.
    for (auto& [cid, s] : sessions) {
        if (!s.link) continue;
        (void)rlc_sender_tick(s.link->sender(), link_time(now));
        send_link_feedback(s, now, out);
        drain_sender(s, out);
    }
}

}  // namespace mirantel
