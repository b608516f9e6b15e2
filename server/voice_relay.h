// server/voice_relay.h -- the engine's voice path: the floor holder's packets decoded through its
// session's link pair (UDP) or taken as one frame each (TCP), every frame handed to every other
// member of the room through that member's pair (UDP) or as it stands (TCP); the clients'
// feedback on what they were sent; the link coding share of the tick; which mode a session's
// pair codes in. It seals nothing: what it hands out goes to the engine's PacketSink, which seals
// and queues. Buffers are kept between packets, so relaying allocates nothing once warm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "proto/wire.h"
#include "server/room.h"
#include "server/session.h"
#include "server/session_table.h"

namespace mirantel {

// Where the parts of the engine hand the plaintexts they want sent to one session.
class PacketSink {
public:
    virtual void send(Session& to, OuterType type, std::span<const std::uint8_t> plaintext) = 0;

protected:
    ~PacketSink() = default;
};

class VoiceRelay {
public:
    VoiceRelay();

    // A Voice payload of `speaker`. Only the floor holder of `room` within its turn is relayed
    // (its last voice time moves on); anything else is dropped without a trace. Returns the
    // number of frames relayed.
    std::size_t relay(Session& speaker, Room& room, SessionTable& sessions, std::span<const std::uint8_t> payload,
                      std::int64_t now, PacketSink& sink);
    // A client's feedback on what it was sent; ignored from a session without a pair (TCP).
    void take_feedback(Session& s, SessionTable& sessions, std::span<const std::uint8_t> payload, std::int64_t now,
                       PacketSink& sink);
    // Sender timers, due feedback and draining for every session whose pair has something due;
    // the others are not looked at.
    void service(SessionTable& sessions, std::int64_t now, PacketSink& sink);
    // The earliest time a session's pair has timer work (no_expiry when none has).
    static std::int64_t next_due(const SessionTable& sessions) noexcept { return sessions.next_link_due(); }
    // Makes the session's pair code in `mode` (the mode of the room it is in). A session without
    // a pair (TCP) keeps none; when the new pair cannot be made the old one stays.
    static void follow_mode(Session& session, SessionTable& sessions, std::uint8_t mode);

private:
    void drain_sender(Session& s, PacketSink& sink);
    // Notes when the session's pair next needs service, after anything touched it.
    static void note_due(Session& s, SessionTable& sessions, std::int64_t now);
    void send_feedback(Session& s, std::int64_t now, PacketSink& sink);

    std::vector<std::uint8_t> frame_bytes_;
    std::vector<std::pair<std::size_t, std::size_t>> frames_;   // offset and length in frame_bytes_
    std::vector<Session*> recipients_;
    std::vector<Session*> due_;   // the sessions one tick services
    std::vector<std::uint8_t> link_buffer_;   // one frame, coded packet or feedback packet of a pair
};

}  // namespace mirantel
