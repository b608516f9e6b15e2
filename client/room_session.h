// client/room_session.h -- a room over one connection: joins with the room secret's proof and
// waits for admission, keeps the session alive (answering the server's probes), runs the
// membership of RoomMember, follows the floor, and carries end-to-end sealed voice frames over
// the connection's voice path. What is sent when, and when the server counts as lost, is
// decided by SessionTimers; this class reads the clock and waits on the socket. One thread;
// every wait is bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/connection.h"
#include "client/floor_view.h"
#include "client/room_member.h"
#include "client/rtt_meter.h"
#include "client/session_timers.h"
#include "client/voice_path.h"
#include "platform/clock.h"
#include "proto/room_client.h"

namespace mirantel::client {

class RoomSession {
public:
    RoomSession(Connection& connection, RoomMember& member, std::unique_ptr<VoicePath> path);

    // Asks to join until admitted or `timeout_us` passes.
    platform::Status join(std::int64_t timeout_us);
    // Handles what arrives and runs the timers for `duration_us` (at least one receive).
    void pump(std::int64_t duration_us);
    // Without waiting: runs the timers, asks to join again when due (until admitted), and
    // handles every packet already waiting. For callers that wait on many sessions at once.
    void drain();
    // Leaves the room (a LeaveRoom); the session itself ends with the connection.
    void leave();

    void request_floor();
    void release_floor();
    const FloorView& floor() const noexcept { return floor_; }

    // Seals and sends one voice frame; false without a key or when sending failed.
    bool send_voice(std::span<const std::uint8_t> frame);
    // Called for every frame that opened, with the time it was taken from the network.
    std::function<void(const OpenedFrame&, std::int64_t now)> on_frame;
    // Called with each line of membership news.
    std::function<void(const std::string&)> on_news;

    // Whether (and why) the server is lost: the session must be made again (SessionTimers).
    ServerLoss server_lost() const noexcept { return timers_.lost(platform::monotonic_us()); }
    RoomMember& member() noexcept { return member_; }
    std::uint64_t frames_unopened() const noexcept { return unopened_; }
    // Voice and LinkFeedback packets received, whatever became of them.
    std::uint64_t voice_packets() const noexcept { return voice_packets_; }
    std::uint64_t frames_repaired() const { return path_->frames_repaired(); }
    // The round trip to the server, from its answers to our keepalives.
    std::optional<std::int64_t> rtt_us() const noexcept { return rtt_.rtt_us(); }

private:
    void handle(const Received& r, std::int64_t now);
    void handle_control(const ControlMessage& m, std::int64_t now);
    void send(const ControlMessage& m);
    void flush_voice(std::int64_t now);
    void timers(std::int64_t now);
    // `payload`: what the keepalive carries (a path challenge sent back, else nothing).
    void send_keepalive(std::int64_t now, std::span<const std::uint8_t> payload = {});

    Connection& conn_;
    RoomMember& member_;
    std::unique_ptr<VoicePath> path_;
    ControlChannel channel_;
    FloorView floor_;
    RttMeter rtt_;
    SessionTimers timers_;
    std::uint64_t unopened_ = 0;
    std::uint64_t voice_packets_ = 0;
    VoicePacket voice_out_;
    std::vector<std::vector<std::uint8_t>> frames_;
};

}  // namespace mirantel::client
