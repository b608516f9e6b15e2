// client/session_timers.h -- when a room session speaks without being asked (keepalives, join
// requests, handshakes that test the server) and when it has lost its server. No clock, socket or
// random source of its own: time comes in as `now`, what to send comes out of poll(), and the
// jitter of the handshake backoff is injected. One thread per object.
//
// Losing the server is decided on evidence that loss alone does not produce:
//   - the server's port was reported unreachable (nothing listens there: it stopped);
//   - the server answers a new handshake while our session has stayed deaf to a burst of
//     keepalives (a restarted server drops the packets of sessions it never made, silently);
//   - nothing authentic for `silent_limit_us` (the path itself is gone).
// A keepalive left unanswered only raises doubt: keepalives then go every `probe_every_us`, so
// one lost packet costs a probe, not a reconnect.
#pragma once

#include <cstdint>
#include <functional>

namespace mirantel::client {

struct SessionTimes {
    std::int64_t keepalive_every_us = 1'000'000;   // the server answers each
    std::int64_t doubt_after_us = 300'000;         // an answer later than this (or 4 round trips) raises doubt
    std::int64_t probe_every_us = 100'000;         // keepalives while in doubt
    int probes_before_handshake = 12;              // unanswered keepalives before a handshake tests the server
    std::int64_t handshake_probe_every_us = 1'000'000;
    std::int64_t silent_limit_us = 5'000'000;
    std::int64_t join_retry_us = 1'500'000;        // the server forwards a request again after 1.2 s
};

enum class ServerLoss : std::uint8_t {
    none,
    refused,          // its port is unreachable
    session_unknown,  // it answers handshakes, not our session
    silent,           // nothing authentic for the silent limit
};

const char* to_text(ServerLoss loss) noexcept;

// What is due now (each is marked sent when poll() returns it).
struct SessionDue {
    bool keepalive = false;
    bool join_request = false;
    bool probe_handshake = false;
};

class SessionTimers {
public:
    explicit SessionTimers(std::int64_t now, SessionTimes times = {}) noexcept;

    // An authentic packet of our session arrived.
    void heard(std::int64_t now) noexcept;
    // The server's port was reported unreachable.
    void refused() noexcept { refused_ = true; }
    // The server answered the handshake that poll() asked for.
    void probe_answered(std::int64_t now) noexcept;
    // The smoothed round trip, when one is known.
    void round_trip(std::int64_t rtt_us) noexcept { rtt_us_ = rtt_us; }
    // Join requests are due until admitted; a member removed from the room asks again.
    void set_admitted(bool admitted, std::int64_t now) noexcept;
    // A keepalive went out that poll() did not ask for (an answer to a server's probe).
    void keepalive_sent(std::int64_t now) noexcept;

    SessionDue poll(std::int64_t now) noexcept;
    // The earliest time poll() may have something to send (at most `now` + keepalive_every).
    std::int64_t next_due(std::int64_t now) const noexcept;
    ServerLoss lost(std::int64_t now) const noexcept;
    // Keepalives sent since the last authentic packet.
    int unanswered() const noexcept { return unanswered_; }

private:
    bool in_doubt(std::int64_t now) const noexcept;
    std::int64_t keepalive_due() const noexcept;

    SessionTimes times_;
    std::int64_t last_heard_;
    std::int64_t last_keepalive_;
    std::int64_t first_unanswered_ = 0;   // when the oldest unanswered keepalive went out
    int unanswered_ = 0;
    std::int64_t rtt_us_ = 0;
    bool refused_ = false;
    bool session_unknown_ = false;
    bool probe_pending_ = false;
    std::int64_t probe_sent_at_ = 0;
    bool admitted_ = false;
    std::int64_t next_join_ = 0;
};

// When a handshake is sent again: after `retry_us` without an answer, and after a short, growing
// and jittered pause when the port was refused (the server may be starting: ask again within
// tens of milliseconds, but do not make every client of a restarted server knock in step). An
// init answered by a cookie goes out again at once; that is the caller's part.
class HandshakeSchedule {
public:
    // `jitter` returns a value in [0, 1).
    HandshakeSchedule(std::int64_t now, std::int64_t budget_us, std::function<double()> jitter) noexcept;

    static constexpr std::int64_t retry_us = 1'000'000;
    static constexpr std::int64_t first_refused_pause_us = 50'000;

    // An init was sent at `now`: the time to stop waiting for its answer.
    std::int64_t sent(std::int64_t now) noexcept;
    // The port was refused at `now`: the time of the next init.
    std::int64_t refused(std::int64_t now) noexcept;
    // Whether another init may go out at `now`.
    bool may_try(std::int64_t now) const noexcept { return now < give_up_at_; }

private:
    std::int64_t give_up_at_;
    std::int64_t pause_us_ = first_refused_pause_us;
    std::function<double()> jitter_;
};

}  // namespace mirantel::client
