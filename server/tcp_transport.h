// server/tcp_transport.h -- the TLS fallback side of the I/O thread: accepting, servicing and
// closing connections, cutting frames for the engine and writing the engine's TCP packets.
// One thread (the I/O thread); the engine is reached only through IoEngine with its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/address.h"
#include "platform/socket.h"
#include "proto/diag.h"
#include "proto/rate_limiter.h"
#include "proto/wire.h"
#include "server/io_loop_engine.h"
#include "server/tcp_connection.h"
#include "server/tls.h"
#include "server/tls_admission.h"

namespace mirantel {

// What the runtime sets for the fallback beyond its fixed limits.
struct TcpSettings {
    TlsAdmissionLimits admission;
    diag::LoggerHandle logger;   // refusal events; null: none
};

// The fallback's counters; they only ever grow.
struct TcpCounters {
    // Connections closed at accept because their address (or /64) or the whole server opened
    // new connections faster than its TLS rate.
    std::uint64_t accept_rate_refusals = 0;
};

class TcpTransport {
public:
    // `out_queue` is the I/O thread's outgoing list; engine calls made here append to it.
    TcpTransport(platform::TcpListener listener, std::shared_ptr<const TlsConfig> tls_config,
                 std::shared_ptr<IoEngine> engine, std::vector<OutgoingPacket>& out_queue,
                 TcpSettings settings = {});
    ~TcpTransport();
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    // Up to 16 accepts, each checked against the TLS rates and then the per-address, total and
    // unbound limits.
    void accept_connections(std::int64_t now);
    // Deadlines, TLS input and output, frames to the engine, for every connection.
    void service_connections(std::int64_t now);
    // The same for the connections at `places` of the last plan_wait() list (their
    // sockets have input) and for those that took plaintext in the last pass (TLS may hold
    // more of it than a pass takes, with nothing left in the socket to wake the loop).
    void service_ready(std::int64_t now, std::span<const std::uint32_t> places);
    // Writes one packet with via_tcp set into the stream of its session's connection.
    void send_on_tcp(const OutgoingPacket& packet);
    // Closes every connection on the close list, ending their sessions in the engine.
    void close_connections(std::int64_t now);
    // The engine ended this session itself: drop its connection without calling the engine.
    void drop_session_connection(std::uint32_t cid);
    // Whether anything since the last call counted as I/O for the pass; clears the flag.
    bool take_busy() noexcept;
    // Drops every connection without engine calls and closes the listener (thread shutdown).
    void shutdown() noexcept;

    std::size_t connection_count() const noexcept { return connections_.size(); }
    // What the loop's wait needs after a pass, in one walk over the connections: their sockets,
    // to sleep until one has input (replaces `sockets`; the places in this list are what
    // service_ready takes), when a handshake or idle deadline next passes (no_expiry when none
    // can), and whether a connection holds output its socket would not take (only polling
    // moves that on).
    struct WaitPlan {
        std::int64_t next_deadline;
        bool output_waiting;
    };
    WaitPlan plan_wait(std::vector<platform::NativeSocket>& sockets);
    const TcpCounters& counters() const noexcept { return counters_; }
    // The listener's OS handle, so the loop can sleep until a connection arrives.
    platform::NativeSocket listener_socket() const noexcept { return listener_.native(); }
    const TcpConnection* find(const SocketAddress& peer) const;

    struct FlushResult {
        bool ok = true;
        bool moved = false;
    };

private:
    FlushResult flush(TcpConnection& c);
    bool write_tls(TcpConnection& c, bool& moved);
    void begin_service() noexcept;
    void service_one(const SocketAddress& peer, TcpConnection& c, std::int64_t now);
    void cut_frames(const SocketAddress& peer, TcpConnection& c, std::int64_t now);
    void close_one(const SocketAddress& peer, std::int64_t now);
    // Whether a new connection from `peer` fits the limits, and which connection still in its
    // handshake must make room for it when all handshake slots are taken.
    struct Admission {
        bool accept = false;
        std::optional<SocketAddress> evict;
    };
    Admission may_accept(const SocketAddress& peer) const;
    // Counts and reports a connection refused by the TLS rates.
    void refuse_by_rate(TlsAdmit why, const SocketAddress& peer, std::int64_t now);

    platform::TcpListener listener_;
    std::shared_ptr<const TlsConfig> tls_config_;
    std::shared_ptr<IoEngine> engine_;
    std::vector<OutgoingPacket>& out_queue_;
    std::unordered_map<SocketAddress, TcpConnection, SocketAddressHash> connections_;
    std::unordered_map<std::uint32_t, SocketAddress> session_peers_;
    std::vector<SocketAddress> close_list_;
    std::vector<SocketAddress> stream_peers_;   // the connection at each place of plan_wait()'s list
    std::vector<SocketAddress> revisits_;       // took plaintext in the last pass
    std::vector<SocketAddress> visiting_;       // the revisits being served now
    TlsAdmissionLimits rates_;
    TlsAdmission admission_;
    diag::RateLimiter events_;
    TcpCounters counters_;
    std::size_t handshake_feeds_ = 0;   // ciphertext fed to unfinished handshakes in this pass
    bool waiting_first_ = false;        // the last pass passed some over: only they may feed now
    bool passed_over_ = false;          // this pass passed some over
    bool busy_ = false;
};

}  // namespace mirantel
