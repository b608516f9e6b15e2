// server/engine_impl.h -- the engine's state, shared by the engine's source files only
// (engine.cpp: table and dispatch; engine_handshake.cpp: admission; engine_session.cpp:
// authentic packets, roaming and ghosts; engine_timers.cpp: tick; engine_control.cpp: control
// messages in and out; engine_rooms.cpp: joins, leaves and sweeps; engine_commit.cpp: commits;
// engine_floor.cpp: floor messages; engine_voice.cpp: voice relay and link coding). Not for other
// modules.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/control.h"
#include "proto/cookie.h"
#include "proto/crypto.h"
#include "proto/diag.h"
#include "proto/noise.h"
#include "proto/rate_limiter.h"
#include "proto/replay.h"
#include "proto/wire.h"
#include "server/engine.h"
#include "server/handshake_guard.h"
#include "server/room.h"
#include "server/session.h"

namespace mirantel {

// Timer constants of the engine.
inline constexpr std::int64_t sweep_period_us = 250'000;          // a sweep runs when more than 249999 us passed
inline constexpr std::int64_t idle_timeout_us = 90'000'000;       // no authentic packet for 90 s
inline constexpr std::int64_t stats_period_us = 60'000'000;       // one statistics line a minute

// Keyed hash of an IP address (family and address bytes); the seed is drawn at creation.
struct SeededIpHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const IpAddress& ip) const noexcept;
};

// Time differences saturate instead of wrapping.
std::int64_t elapsed_us(std::int64_t now, std::int64_t since) noexcept;

struct Engine::Impl {
    Impl(const ServerOptions& options, const ServerIdentity& identity, diag::LoggerHandle logger,
         RandomSource random, const crypto::SecretKey& cookie_secret, std::uint32_t first_cid,
         std::uint64_t ip_seed, std::uint64_t key_seed);

    // ---- limits (copied from ServerOptions) ----
    std::uint64_t max_clients;
    std::uint64_t max_rooms;
    std::uint64_t per_ip_limit;
    std::uint64_t cookie_threshold;
    std::uint64_t handshake_load_threshold;
    std::uint64_t timestamp_floor;
    bool always_cookie;

    // ---- keys ----
    crypto::SecretKey server_private;
    crypto::Key32 server_public;
    noise::SymmetricState initial_state;   // name, prologue and our static key already mixed in
    crypto::Digest32 mac1_key;
    CookieChecker cookies;

    // ---- outside world ----
    diag::LoggerHandle logger;
    diag::RateLimiter limiter;
    RandomSource random;

    // ---- tables ----
    // The session table and its two indexes; insert_session and erase_session keep them in step.
    std::unordered_map<std::uint32_t, Session> sessions;
    std::unordered_multimap<crypto::Key32, std::uint32_t, Key32Hash> cids_by_static_key;   // ghost check
    std::unordered_multimap<SocketAddress, std::uint32_t, SocketAddressHash> tcp_cids_by_peer;   // TCP closes
    std::unordered_map<IpAddress, std::uint64_t, SeededIpHash> per_ip_counts;
    std::unordered_map<RoomId, Room, Key32Hash> rooms;
    std::uint32_t next_cid;
    HandshakeReplayCache replay_cache;
    RecentInitFilter recent_inits;
    HandshakeLoadMeter handshake_load;
    EngineCounters counters;
    std::vector<std::uint32_t> closed_cids;

    // ---- timers ----
    std::int64_t last_tick = 0;
    std::int64_t last_sweep = 0;
    bool stats_started = false;
    std::int64_t last_stats_at = 0;
    std::uint64_t stats_voice = 0;
    std::uint64_t stats_rejected = 0;

    // Plaintext of the packet being handled; reused so receiving never allocates.
    std::array<std::uint8_t, mtu_cap> scratch{};

    // ---- engine.cpp ----
    PacketVerdict handle_transport(const SocketAddress& from, bool via_tcp, std::span<const std::uint8_t> bytes,
                                   std::int64_t now, std::vector<OutgoingPacket>& out);
    void close(std::uint32_t cid, std::int64_t now, std::vector<OutgoingPacket>& out);
    Session& insert_session(Session&& session);
    void erase_session(std::unordered_map<std::uint32_t, Session>::iterator it);
    // Ids of the other sessions of the same client, and of the TCP sessions of one peer address.
    std::vector<std::uint32_t> cids_of_client(const crypto::Key32& static_key, std::uint32_t except) const;
    std::vector<std::uint32_t> tcp_cids_of(const SocketAddress& peer) const;
    void count_ip(const IpAddress& ip);
    void uncount_ip(const IpAddress& ip);
    std::uint64_t ip_count(const IpAddress& ip) const;
    std::uint32_t digest(const IpAddress& ip) const;
    void raise(std::int64_t now, LogLevel level, diag::Domain dom, diag::EventCode code, std::uint32_t cid,
               std::uint64_t a, std::uint64_t b, std::string_view msg);
    void reject(std::int64_t now, diag::EventCode code, std::uint32_t cid, const IpAddress& ip, std::uint64_t b,
                std::string_view msg);

    // ---- engine_handshake.cpp ----
    PacketVerdict handle_init(const SocketAddress& from, bool via_tcp, std::span<const std::uint8_t> bytes,
                              std::int64_t now, std::vector<OutgoingPacket>& out);
    std::uint32_t draw_cid();
    // False when no reply could be made (the random source or the cookie failed).
    bool send_cookie_reply(const SocketAddress& from, std::span<const std::uint8_t> init, std::int64_t now,
                           std::vector<OutgoingPacket>& out);

    // ---- engine_session.cpp ----
    void on_authentic(Session& session, OuterType type, const SocketAddress& from, bool via_tcp,
                      std::size_t plaintext_len, std::int64_t now, std::vector<OutgoingPacket>& out);
    bool roam(Session& session, const SocketAddress& from, std::int64_t now, bool& roamed, IpAddress& old_ip);
    void remove_ghosts(Session& session, std::int64_t now, std::vector<OutgoingPacket>& out);
    void send_transport(Session& session, OuterType type, std::span<const std::uint8_t> plaintext,
                        std::vector<OutgoingPacket>& out);

    // ---- engine_timers.cpp ----
    void tick(std::int64_t now, std::vector<OutgoingPacket>& out);
    void statistics(std::int64_t now);
    void evict_idle(std::int64_t now, std::vector<OutgoingPacket>& out);

    // ---- engine_control.cpp ----
    void handle_control(Session& session, std::span<const std::uint8_t> plaintext, std::int64_t now,
                        std::vector<OutgoingPacket>& out);
    // Encodes and sends one message to one session; an encoding error sends nothing.
    void send_control(Session& session, const ControlMessage& message, std::vector<OutgoingPacket>& out);
    // Sends an already encoded message (encode once, send to many).
    void send_encoded(Session& session, std::span<const std::uint8_t> payload, std::vector<OutgoingPacket>& out);
    // Sends one message to each listed session that still exists.
    void send_to(std::span<const std::uint32_t> cids, const ControlMessage& message, std::vector<OutgoingPacket>& out);

    // ---- engine_rooms.cpp ----
    void on_join_request(Session& session, const JoinRequest& join, std::int64_t now, std::vector<OutgoingPacket>& out);
    void on_leave_room(Session& session, const LeaveRoom& leave, std::int64_t now, std::vector<OutgoingPacket>& out);
    void on_profile_update(Session& session, const ProfileUpdate& update, std::vector<OutgoingPacket>& out);
    // Takes `cid` out of the room (member or pending); deletes the room when no member is left.
    // The id is taken by value: the room, and with it any reference into it, may be gone after.
    void leave_room(std::uint32_t cid, RoomId room_id, EndReason reason, std::int64_t now,
                    std::vector<OutgoingPacket>& out);
    // Ghost handling: moves the ghost's membership to `heir` without telling the room. False
    // when the ghost is no member of a room (it is then closed as usual).
    bool move_membership(Session& ghost, Session& heir);
    void sweep_rooms(std::int64_t now);
    void repeat_probes(std::int64_t now, std::vector<OutgoingPacket>& out);
    void probe_committer(Session& committer, std::int64_t now, std::vector<OutgoingPacket>& out);
    RoomState room_state(const Room& room, std::uint8_t mode, std::size_t member_count) const;
    void clear_room_id(std::uint32_t cid, const RoomId& room_id);
    // The coding mode of the room a session is in; link pairs follow it.
    void use_link_mode(Session& session, std::uint8_t mode);

    // ---- engine_voice.cpp ----
    // The floor holder's voice: decoded through its receiver (UDP), relayed frame by frame to
    // every other member of its room through their senders (UDP) or as it is (TCP).
    void on_voice(Session& session, std::span<const std::uint8_t> payload, std::int64_t now,
                  std::vector<OutgoingPacket>& out);
    // A client's feedback on what the server sent it; ignored from a session without a pair.
    void on_link_feedback(Session& session, std::span<const std::uint8_t> payload, std::int64_t now,
                          std::vector<OutgoingPacket>& out);
    // Sends every packet waiting in the session's sender as a Voice packet.
    void drain_sender(Session& session, std::vector<OutgoingPacket>& out);
    // Sends the receiver's feedback, if due, as a LinkFeedback packet.
    void send_link_feedback(Session& session, std::int64_t now, std::vector<OutgoingPacket>& out);
    // The tick's share: sender timers, due feedback and draining for every session with a pair.
    void service_links(std::int64_t now, std::vector<OutgoingPacket>& out);

    // Buffers of the voice path, kept between packets so relaying does not allocate.
    std::vector<std::uint8_t> voice_frame_bytes;
    std::vector<std::pair<std::size_t, std::size_t>> voice_frames;   // offset and length in voice_frame_bytes
    std::vector<Session*> voice_recipients;
    std::vector<std::uint8_t> link_packet_buffer;                   // one coded packet or feedback packet

    // ---- engine_commit.cpp ----
    void on_commit(Session& session, const Commit& commit, std::int64_t now, std::vector<OutgoingPacket>& out);

    // ---- engine_floor.cpp ----
    void on_floor_request(Session& session, const FloorRequest& request, std::int64_t now,
                          std::vector<OutgoingPacket>& out);
    void on_floor_release(Session& session, const FloorRelease& release, std::int64_t now,
                          std::vector<OutgoingPacket>& out);
    // The floor's part of a voice packet: the sender's room when it holds the floor there and
    // is within its talk time and silence limit (the holder's last voice time moves on), else null.
    Room* accept_floor_voice(const Session& session, std::int64_t now);
    // The floor timers of every room; the rooms whose floor changed, with what changed.
    std::vector<std::pair<RoomId, FloorOutcome>> tick_floors(std::int64_t now);
    void announce_floor_changes(const std::vector<std::pair<RoomId, FloorOutcome>>& changes,
                                std::vector<OutgoingPacket>& out);
    // Tells the room what a floor operation did: FloorEnded (a release ends with `reason`),
    // FloorGranted, FloorDenied to dropped entries, FloorQueued to the waiting members.
    void broadcast_floor(const Room& room, const FloorOutcome& outcome, EndReason reason,
                         std::vector<OutgoingPacket>& out);
    // The first two parts of that: FloorEnded and FloorGranted to `members`.
    void announce_turn(const Room& room, std::span<const std::uint32_t> members, const FloorOutcome& outcome,
                       EndReason released_as, std::vector<OutgoingPacket>& out);
    // The last two: FloorDenied to dropped entries and, when the queue changed under a holder,
    // FloorQueued to every waiting member; `told` (0: nobody) has just had its answer.
    void tell_waiting(const Room& room, const FloorOutcome& outcome, std::uint32_t told,
                      std::vector<OutgoingPacket>& out);
};

}  // namespace mirantel
