// server/engine.h -- the relay engine: every piece of protocol state of the server behind one
// facade. Inside, parts with headers of their own decide: admission (server/admission.h), the
// sessions (server/session_table.h), the rooms with their commits and floor (server/rooms.h)
// and the voice relay (server/voice_relay.h); the facade counts, logs, seals and queues.
//
// The engine never touches a socket, a thread or a clock. Each entry point is given the time
// `now` (monotonic microseconds) and appends the packets to send, in order, to `out`; none of
// them fails. The only outside call is the random source given at creation.
//
// Threading: one object, one caller at a time. The runtime calls every entry point on its I/O
// thread with the engine lock held; the engine takes no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/address.h"
#include "proto/control.h"
#include "proto/diag.h"
#include "proto/wire.h"
#include "server/identity.h"
#include "server/options.h"
#include "server/packet_verdict.h"
#include "server/random_source.h"

namespace mirantel {

struct Session;
struct Room;
struct JoinCounts;

// The operating system's random source (platform::os_random).
RandomSource os_random_source();

// The engine's counters; they only ever grow.
struct EngineCounters {
    std::uint64_t handshakes_completed = 0;
    std::uint64_t cookie_replies_sent = 0;
    std::uint64_t rejected_packets = 0;
    std::uint64_t voice_frames_relayed = 0;
    std::uint64_t limit_drops = 0;
    // Partial control messages dropped because the sessions' shared store was full; each is
    // also a rejected packet.
    std::uint64_t reassembly_evictions = 0;
};

class Engine {
public:
    // Creates the engine from the fixed limits of `options`, the server's keys and the logger
    // (null: no events). Draws the cookie secret, the first session id and the hash seeds from
    // `random`. Errors: CryptoFailure when the random source fails (the server must not start).
    static ProtoResult<std::unique_ptr<Engine>> create(const ServerOptions& options,
                                                       const ServerIdentity& identity,
                                                       diag::LoggerHandle logger,
                                                       RandomSource random = os_random_source());
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // One received outer packet: a UDP datagram (at most 1280 bytes) or one packet record of a
    // TCP TLS connection (`via_tcp`). Every refusal is silent apart from counters and events;
    // the verdict tells the caller what became of the packet.
    [[nodiscard]] PacketVerdict handle_packet(const SocketAddress& from, bool via_tcp,
                                              std::span<const std::uint8_t> bytes, std::int64_t now,
                                              std::vector<OutgoingPacket>& out);

    // Timers; called at least 2000 us after the previous tick (the caller decides).
    void tick(std::int64_t now, std::vector<OutgoingPacket>& out);

    // The earliest time at which a tick would do anything: the statistics line, the sweep of
    // sessions and rooms, a floor deadline, a session's link coding timers; `now` (or earlier)
    // when one is already due, no_expiry when nothing is pending. A tick before then changes
    // nothing, so the caller may sleep until then unless a packet arrives.
    std::int64_t next_expiry(std::int64_t now) const noexcept;

    // Ends one session (its TCP connection went away or was handed to another session).
    // An unknown cid is ignored.
    void close_session(std::uint32_t cid, std::int64_t now, std::vector<OutgoingPacket>& out);

    // A TCP connection from `peer` closed: ends every TCP session with exactly that address and port.
    void close_tcp_peer(const SocketAddress& peer, std::int64_t now, std::vector<OutgoingPacket>& out);

    // Returns and empties the ids of sessions the engine ended on its own (ghosts, idle
    // sessions); the runtime closes their TCP connections.
    std::vector<std::uint32_t> take_closed_cids();

    std::size_t session_count() const noexcept;
    std::size_t room_count() const noexcept;
    const EngineCounters& counters() const noexcept;
    // What became of JoinRequests at the rooms' limits (server/rooms.h).
    const JoinCounts& join_counts() const noexcept;
    std::uint64_t rejected_packets() const noexcept { return counters().rejected_packets; }

    // Inspection (statistics, tests): the session with that id, or null; the number of sessions
    // of one IP address. Pointers are valid until the next entry point call.
    const Session* find_session(std::uint32_t cid) const noexcept;
    // The room with that id, or null.
    const Room* find_room(const RoomId& room_id) const noexcept;
    std::uint64_t per_ip_count(const IpAddress& ip) const noexcept;

    struct Impl;

private:
    explicit Engine(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirantel
