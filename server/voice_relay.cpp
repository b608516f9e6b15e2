#include "server/voice_relay.h"

#include <algorithm>

#include "proto/link_pair.h"
#include "server/floor.h"

namespace mirantel {

VoiceRelay::VoiceRelay() : link_buffer_(std::max(link_frame_capacity, link_packet_capacity)) {}

std::size_t VoiceRelay::relay(Session& s, Room& room, SessionTable& sessions, std::span<const std::uint8_t> payload,
                              std::int64_t now, PacketSink& sink) {
    // Anyone but the holder within its turn is dropped; the floor timers end the turn.
    if (!accept_voice(room.floor, s.cid, now)) return 0;

    frames_.clear();
    frame_bytes_.clear();
    if (!s.link) {
        // A TCP speaker sends one plain frame per packet.
        frame_bytes_.assign(payload.begin(), payload.end());
        frames_.emplace_back(0, payload.size());
    } else {
        const bool used = !refused(s.link->receive(payload, now));
        if (!used) {
            note_due(s, sessions, now);
            return 0;
        }
        while (const auto frame = s.link->next_frame(link_buffer_)) {
            const std::size_t at = frame_bytes_.size();
            frame_bytes_.insert(frame_bytes_.end(), link_buffer_.begin(),
                                link_buffer_.begin() + static_cast<std::ptrdiff_t>(frame->length));
            frames_.emplace_back(at, frame->length);
        }
        send_feedback(s, now, sink);
        note_due(s, sessions, now);
    }
    if (frames_.empty()) return 0;

    // The recipients in member order, fixed for this packet. Relaying neither adds nor removes
    // sessions, so the pointers stay valid throughout.
    recipients_.clear();
    for (const auto& [cid, key] : room.members) {
        if (cid == s.cid) continue;
        if (Session* r = sessions.find(cid)) recipients_.push_back(r);
    }
    for (const auto& [offset, length] : frames_) {
        const std::span<const std::uint8_t> frame(frame_bytes_.data() + offset, length);
        for (Session* r : recipients_) {
            if (!r->link) {
                sink.send(*r, OuterType::Voice, frame);
                continue;
            }
            // A frame the sender refuses (too long, deadline passed) is simply not relayed to r.
            (void)r->link->send_frame(frame, now);
            drain_sender(*r, sink);
            note_due(*r, sessions, now);
        }
    }
    return frames_.size();
}

void VoiceRelay::take_feedback(Session& s, SessionTable& sessions, std::span<const std::uint8_t> payload,
                               std::int64_t now, PacketSink& sink) {
    if (!s.link) return;   // TCP sessions carry no coded stream to give feedback on
    (void)s.link->take_feedback(payload, now);
    drain_sender(s, sink);
    note_due(s, sessions, now);
}

void VoiceRelay::service(SessionTable& sessions, std::int64_t now, PacketSink& sink) {
    // A pair with nothing due would do nothing here: only the due ones are taken, each once,
    // even should its pair name a time that has already come.
    due_.clear();
    sessions.take_link_due(now, due_);
    for (Session* s : due_) {
        if (!s->link) continue;
        s->link->tick(now);
        send_feedback(*s, now, sink);
        drain_sender(*s, sink);
        note_due(*s, sessions, now);
    }
}

void VoiceRelay::note_due(Session& s, SessionTable& sessions, std::int64_t now) {
    sessions.set_link_due(s, s.link ? s.link->next_due(now).value_or(no_expiry) : no_expiry);
}

void VoiceRelay::follow_mode(Session& session, SessionTable& sessions, std::uint8_t mode) {
    if (!session.link || session.link->mode() == mode) return;
    // The old pair goes only once the new one exists; a failure keeps the session coding as before.
    if (auto fresh = LinkPair::create(mode)) {
        session.link = std::move(fresh);
        sessions.set_link_due(session, no_expiry);   // a fresh pair owes nothing
    }
}

void VoiceRelay::drain_sender(Session& s, PacketSink& sink) {
    if (!s.link) return;
    // A packet too long to seal is lost for this session alone.
    while (const auto length = s.link->poll_packet(link_buffer_)) {
        sink.send(s, OuterType::Voice, std::span(link_buffer_).first(*length));
    }
}

void VoiceRelay::send_feedback(Session& s, std::int64_t now, PacketSink& sink) {
    if (!s.link) return;
    if (const auto length = s.link->poll_feedback(now, link_buffer_)) {
        sink.send(s, OuterType::LinkFeedback, std::span(link_buffer_).first(*length));
    }
}

}  // namespace mirantel
