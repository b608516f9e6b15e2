// server/io_loop.h -- the "mirantel-io" thread: a loop of passes over non-blocking sockets.
// Each pass reads up to 128 datagrams, services the TLS fallback, ticks the engine when one of
// its timers is due (never sooner than 2000 us after the last tick), sends what the engine
// queued in order, then either starts the next pass at once (more may be waiting) or sleeps until
// the engine's or a TLS connection's next deadline, or until a datagram, a connection or bytes
// on a connection arrive. It wakes at least once a second, to keep the heartbeat fresh, and
// every 2 ms while a connection holds output its socket would not take. A stop wakes it at once.
//
// One thread owns an IoLoop; only `heartbeat` and `stop` are shared with other threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/socket.h"
#include "platform/socket_wait.h"
#include "platform/time_math.h"
#include "proto/wire.h"
#include "server/io_loop_engine.h"
#include "server/tcp_transport.h"
#include "server/tls.h"

namespace mirantel {

inline constexpr std::size_t udp_batch_limit = 128;       // datagrams per pass
inline constexpr std::size_t udp_rx_buffer_len = 1344;    // one datagram; larger ones arrive cut
inline constexpr std::size_t max_packet_len = mtu_cap;    // larger datagrams never reach the engine
inline constexpr std::int64_t tick_interval_us = 2000;
inline constexpr std::int64_t tcp_poll_wait_us = 2000;    // output a socket would not take is retried
inline constexpr std::int64_t longest_wait_us = 1'000'000; // the heartbeat at least this often
inline constexpr std::size_t out_queue_initial = 64;
inline constexpr std::size_t udp_send_batch = 256;    // one sendmmsg carries a frame to a full room

// Test seams; all optional.
struct IoHooks {
    std::function<std::int64_t()> clock;     // monotonic_us unless a test moves time
    std::function<void()> on_pass_start;     // after the stop check, before the clock is read
    std::function<void()> on_pass_end;       // after the close step, before the wait
};

struct IoContext {
    platform::UdpSocket udp_socket;
    std::shared_ptr<IoEngine> engine;
    std::shared_ptr<std::atomic<std::uint64_t>> heartbeat;
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<platform::TcpListener> tcp_listener;
    std::shared_ptr<const TlsConfig> tls_config;
    IoHooks hooks;
    TcpSettings tcp_settings;   // TLS rates and the logger for the fallback's refusals
    // What the thread sleeps on between passes; the runtime wakes it to stop. Made by the
    // thread when absent.
    std::shared_ptr<platform::ReadinessWait> waiter = nullptr;
};

class IoLoop {
public:
    static constexpr platform::ReadinessWait::ReadySet udp_ready = 0b01;
    static constexpr platform::ReadinessWait::ReadySet listener_ready = 0b10;
    static constexpr platform::ReadinessWait::ReadySet streams_ready = platform::ReadinessWait::streams_ready;
    static constexpr platform::ReadinessWait::ReadySet all_ready = udp_ready | listener_ready | streams_ready;

    explicit IoLoop(IoContext ctx);
    ~IoLoop();
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    // One pass. False when `stop` was seen: the sockets and connections are closed and the
    // loop must not run again.
    bool run_pass();
    // The heartbeat after a wait: the thread is alive even while nothing is due.
    void beat();
    // How long to wait after the last pass: 0 when it stopped at the datagram limit, the TLS
    // side moved bytes or packets are left queued (a pass that emptied the UDP socket waits: a
    // datagram that came meanwhile ends the wait at once), else
    // until the engine's or a connection's next deadline (at most 2000 us while a connection
    // holds output its socket would not take, at most longest_wait_us in any case).
    std::int64_t wait_after_pass() const noexcept;
    // What the wait watches for input: the UDP socket and the TCP listener (when there is one),
    // in that order, and the TLS connections' sockets.
    std::array<platform::NativeSocket, 2> wait_sockets() const noexcept;
    std::span<const platform::NativeSocket> wait_streams() const noexcept { return streams_; }
    // What the wait before the next pass found (a set over wait_sockets(), and the places in
    // wait_streams() of the connections with input): that pass reads only those. A pass not
    // told reads everything.
    void note_ready(platform::ReadinessWait::ReadySet ready) noexcept { ready_ = ready; }
    std::vector<std::uint32_t>* ready_streams() noexcept { return &ready_places_; }

    // Inspection for tests.
    bool busy() const noexcept { return busy_; }
    bool busy_next() const noexcept { return busy_next_; }
    const TcpTransport* tcp() const noexcept { return tcp_.get(); }

private:
    void receive_udp(std::int64_t now, bool readable);
    void tick_engine(std::int64_t now);
    // When the next tick may run: the engine's next deadline, not before 2000 us after the last.
    std::int64_t next_tick_at(std::int64_t now) const;
    void flush(std::int64_t now);
    void shutdown() noexcept;
    std::int64_t now() const;

    IoContext ctx_;
    platform::UdpReceiveBatch rx_;
    platform::UdpSendBatch tx_;
    std::vector<OutgoingPacket> out_queue_;
    std::unique_ptr<TcpTransport> tcp_;
    std::int64_t last_tick_us_ = 0;
    std::int64_t pass_at_ = 0;        // the time of the last pass
    std::int64_t next_tick_at_ = 0;   // computed at the end of the last pass
    platform::ReadinessWait::ReadySet ready_ = all_ready;
    std::vector<platform::NativeSocket> streams_;   // the TLS connections' sockets after the last pass
    std::vector<std::uint32_t> ready_places_;       // places in streams_ the last wait found with input
    std::int64_t tcp_due_at_ = no_expiry;   // a TLS connection's next deadline after the last pass
    bool tcp_output_waiting_ = false;       // after the last pass
    bool busy_ = false;
    bool more_now_ = false;   // the pass stopped at a batch limit or the TLS side moved bytes
    bool busy_next_ = false;
    bool stopped_ = false;
};

// The body of "mirantel-io": passes and waits until `stop` is seen.
void io_thread_main(IoContext ctx);

}  // namespace mirantel
