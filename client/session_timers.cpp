/*
 * Decides, from times passed in, what a session sends and when its server is lost. poll() and
 * keepalive_sent() raise the count of unanswered keepalives and heard() clears it; a growing count
 * first speeds up the keepalives, then makes poll() ask for a handshake. An answer to that
 * handshake while the session stays silent marks the session as unknown, which lost() reports.
 * HandshakeSchedule stands apart and times the retries of a handshake.
 */
#include "client/session_timers.h"

#include <algorithm>

namespace mirantel::client {

const char* to_text(ServerLoss loss) noexcept {
    switch (loss) {
    case ServerLoss::none: return "none";
    case ServerLoss::refused: return "the server's port is closed";
    case ServerLoss::session_unknown: return "the server no longer knows our session";
    case ServerLoss::silent: return "server stopped answering";
    }
    return "?";
}

SessionTimers::SessionTimers(std::int64_t now, SessionTimes times) noexcept
    : times_(times), last_heard_(now), last_keepalive_(now), next_join_(now) {}

void SessionTimers::heard(std::int64_t now) noexcept {
    last_heard_ = std::max(last_heard_, now);
    unanswered_ = 0;
    // The session has proved alive, so a late answer to the handshake must no longer count against
    // it.
    probe_pending_ = false;
}

void SessionTimers::probe_answered(std::int64_t now) noexcept {
    if (!probe_pending_) return;
    probe_pending_ = false;
    // Nothing of our session came since the burst began, and the server is there: it is a
    // server that never made our session.
    if (unanswered_ > times_.probes_before_handshake && now >= probe_sent_at_) session_unknown_ = true;
}

void SessionTimers::set_admitted(bool admitted, std::int64_t now) noexcept {
    // Only the change from admitted to not admitted makes a request due at once. Callers repeat
    // the same state on every tick, and resetting the time then would defeat the retry interval.
    if (admitted_ && !admitted) next_join_ = now;
    admitted_ = admitted;
}

void SessionTimers::keepalive_sent(std::int64_t now) noexcept {
    // Later keepalives keep the first time, so doubt is measured from the oldest one unanswered.
    if (unanswered_++ == 0) first_unanswered_ = now;
    last_keepalive_ = now;
}

bool SessionTimers::in_doubt(std::int64_t now) const noexcept {
    if (unanswered_ == 0) return false;
    // With a round trip of 50 ms the 300 ms floor applies; with 120 ms the wait is 480 ms.
    const std::int64_t wait = std::max(times_.doubt_after_us, 4 * rtt_us_);
    return now - first_unanswered_ >= wait;
}

std::int64_t SessionTimers::keepalive_due() const noexcept {
    // In doubt the next probe follows the last keepalive closely; otherwise once a second.
    return last_keepalive_ + (unanswered_ > 0 ? times_.probe_every_us : times_.keepalive_every_us);
}

SessionDue SessionTimers::poll(std::int64_t now) noexcept {
    SessionDue due;
    const bool doubt = in_doubt(now);
    // With the default times, frequent polls and a short round trip, a keepalive unanswered from 0
    // ms brings the second at 300 ms and then one every 100 ms. The 13th, at 1400 ms, passes the
    // limit of 12 and asks for the handshake in the same call.
    const std::int64_t at = doubt ? keepalive_due() : last_keepalive_ + times_.keepalive_every_us;
    if (now >= at) {
        due.keepalive = true;
        keepalive_sent(now);
    }
    if (unanswered_ > times_.probes_before_handshake &&
        (!probe_pending_ || now - probe_sent_at_ >= times_.handshake_probe_every_us)) {
        due.probe_handshake = true;
        probe_pending_ = true;
        probe_sent_at_ = now;
    }
    if (!admitted_ && now >= next_join_) {
        due.join_request = true;
        next_join_ = now + times_.join_retry_us;
    }
    return due;
}

std::int64_t SessionTimers::next_due(std::int64_t now) const noexcept {
    std::int64_t at = last_keepalive_ + times_.keepalive_every_us;
    if (unanswered_ > 0) {
        const std::int64_t doubt_at = first_unanswered_ + std::max(times_.doubt_after_us, 4 * rtt_us_);
        // The faster pace starts only with doubt, so the later of the two times counts, as in
        // poll().
        at = std::min(at, std::max(doubt_at, keepalive_due()));
    }
    if (!admitted_) at = std::min(at, next_join_);
    if (probe_pending_) at = std::min(at, probe_sent_at_ + times_.handshake_probe_every_us);
    return std::max(at, now);
}

ServerLoss SessionTimers::lost(std::int64_t now) const noexcept {
    // These two flags are never cleared, so such a loss is final for this object; silence is
    // judged anew on each call.
    if (refused_) return ServerLoss::refused;
    if (session_unknown_) return ServerLoss::session_unknown;
    if (now - last_heard_ >= times_.silent_limit_us) return ServerLoss::silent;
    return ServerLoss::none;
}

HandshakeSchedule::HandshakeSchedule(std::int64_t now, std::int64_t budget_us, std::function<double()> jitter) noexcept
    : give_up_at_(now + budget_us), jitter_(std::move(jitter)) {}

std::int64_t HandshakeSchedule::sent(std::int64_t now) noexcept { return std::min(now + retry_us, give_up_at_); }

std::int64_t HandshakeSchedule::refused(std::int64_t now) noexcept {
    // 50 ms, doubling up to the ordinary retry, each between 75 % and 125 % of its value.
    const double j = jitter_ ? std::clamp(jitter_(), 0.0, 1.0) : 0.5;
    // The first pause is 37.5 ms at jitter 0, 50 ms at 0.5 and 62.5 ms at 1. The base then goes
    // 100, 200, 400, 800 and stays at 1000 ms.
    const auto pause = static_cast<std::int64_t>(static_cast<double>(pause_us_) * (0.75 + 0.5 * j));
    pause_us_ = std::min(pause_us_ * 2, retry_us);
    return std::min(now + pause, give_up_at_);
}

}  // namespace mirantel::client
