// When a session keeps its server alive and when it gives it up, with chosen times: a lossy path
// never makes it reconnect, while a closed port, a restarted server and a silent path do, each
// through its own cue; join requests repeat until admitted; a refused handshake is asked again
// within tens of milliseconds, jittered.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "client/session_timers.h"

namespace mirantel::client {
namespace {

constexpr std::int64_t ms = 1000;
constexpr std::int64_t second = 1'000'000;

// The server as the session sees it, from `change_at` on in `after` state.
enum class Server { answers, refuses, restarted, unreachable };

struct Outcome {
    ServerLoss loss = ServerLoss::none;
    std::int64_t at = 0;              // when it was decided
    int handshake_probes = 0;
    int keepalives = 0;
};

// Drives the timers for `duration` in steps of 5 ms over a path of `rtt` that loses each
// datagram with `loss` (each way, seeded), until they report the server lost.
Outcome drive(double loss, std::int64_t duration, Server after, std::int64_t change_at, std::uint32_t seed = 7) {
    constexpr std::int64_t rtt = 40 * ms;
    std::mt19937 rng(seed);
    std::bernoulli_distribution drop(loss);
    SessionTimers t(0);
    t.set_admitted(true, 0);
    struct Arrival {
        std::int64_t at;
        enum { keepalive, handshake, refusal } kind;
    };
    std::vector<Arrival> arriving;
    Outcome run;
    for (std::int64_t now = 0; now <= duration; now += 5 * ms) {
        for (auto it = arriving.begin(); it != arriving.end();) {
            if (it->at > now) {
                ++it;
                continue;
            }
            if (it->kind == Arrival::keepalive) t.heard(now);
            if (it->kind == Arrival::handshake) t.probe_answered(now);
            if (it->kind == Arrival::refusal) t.refused();
            it = arriving.erase(it);
        }
        if (const ServerLoss l = t.lost(now); l != ServerLoss::none) {
            run.loss = l;
            run.at = now;
            return run;
        }
        const SessionDue due = t.poll(now);
        const Server state = now >= change_at ? after : Server::answers;
        auto send = [&](bool answered_in_state, decltype(Arrival::kind) answer) {
            if (drop(rng)) return;   // lost on the way there
            if (state == Server::refuses) {
                arriving.push_back({now + rtt, Arrival::refusal});
                return;
            }
            if (!answered_in_state || drop(rng)) return;   // not answered, or the answer lost
            arriving.push_back({now + rtt, answer});
        };
        if (due.keepalive) {
            ++run.keepalives;
            send(state == Server::answers, Arrival::keepalive);
        }
        if (due.probe_handshake) {
            ++run.handshake_probes;
            send(state == Server::answers || state == Server::restarted, Arrival::handshake);
        }
    }
    return run;
}

TEST(SessionTimersTest, LossNeverLosesTheServerWhileEachRealCueDoes) {
    // Ten per cent loss each way for ten simulated hours, over several seeds: doubt and probes,
    // never a reconnect.
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const Outcome lossy = drive(0.10, 10 * 3600 * second, Server::answers, INT64_MAX, seed);
        EXPECT_EQ(lossy.loss, ServerLoss::none) << "seed " << seed << " at " << lossy.at;
        // Mostly one keepalive a second; probes only while an answer is late.
        EXPECT_LT(lossy.keepalives, 2 * 10 * 3600) << seed;
        std::printf("seed %u: %d keepalives, %d handshake probes\n", seed, lossy.keepalives, lossy.handshake_probes);
    }
    // Thirty per cent loss still never reaches any of the cues.
    EXPECT_EQ(drive(0.30, 3600 * second, Server::answers, INT64_MAX).loss, ServerLoss::none);

    struct Case {
        const char* what;
        double loss;
        Server after;
        ServerLoss expected;
        std::int64_t within;   // after the change at 10 s
    };
    const Case cases[] = {
        // The first keepalive after the port closed brings the refusal back.
        {"port closed", 0.0, Server::refuses, ServerLoss::refused, 1 * second + 100 * ms},
        {"port closed, lossy", 0.10, Server::refuses, ServerLoss::refused, 1 * second + 500 * ms},
        // A keepalive unanswered (up to 1 s), 300 ms of doubt, 12 probes 100 ms apart, then a
        // handshake that the new server answers.
        {"restarted", 0.0, Server::restarted, ServerLoss::session_unknown, 2 * second + 600 * ms},
        {"restarted, lossy", 0.10, Server::restarted, ServerLoss::session_unknown, 3 * second + 700 * ms},
        {"unreachable", 0.0, Server::unreachable, ServerLoss::silent, 5 * second},
    };
    for (const auto& c : cases) {
        const Outcome r = drive(c.loss, 60 * second, c.after, 10 * second);
        EXPECT_EQ(r.loss, c.expected) << c.what << " (" << to_text(r.loss) << ")";
        EXPECT_GE(r.at, 10 * second) << c.what;
        EXPECT_LE(r.at, 10 * second + c.within) << c.what;
    }
}

TEST(SessionTimersTest, KeepalivesGoEverySecondAndEveryHundredMillisecondsInDoubt) {
    SessionTimers t(0);
    t.set_admitted(true, 0);
    std::vector<std::int64_t> sent;
    for (std::int64_t now = 0; now <= 3 * second; now += 10 * ms) {
        if (now == 1 * second + 50 * ms) t.heard(now);   // the first is answered, the second not
        if (t.poll(now).keepalive) sent.push_back(now);
    }
    // 1 s, 2 s, then 300 ms of doubt at 2.3 s and probes every 100 ms.
    const std::vector<std::int64_t> expected = {1 * second, 2 * second, 2300 * ms, 2400 * ms, 2500 * ms,
                                                2600 * ms, 2700 * ms, 2800 * ms, 2900 * ms, 3000 * ms};
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(t.unanswered(), 9);
    // A slow path stretches the doubt: four round trips of 200 ms.
    SessionTimers slow(0);
    slow.set_admitted(true, 0);
    slow.round_trip(200 * ms);
    EXPECT_TRUE(slow.poll(1 * second).keepalive);
    EXPECT_EQ(slow.next_due(1 * second), 1 * second + 800 * ms);
    EXPECT_FALSE(slow.poll(1 * second + 790 * ms).keepalive);
    EXPECT_TRUE(slow.poll(1 * second + 800 * ms).keepalive);
    // A handshake answer without the burst of unanswered probes means nothing.
    slow.probe_answered(2 * second);
    EXPECT_EQ(slow.lost(2 * second), ServerLoss::none);
}

TEST(SessionTimersTest, JoinRequestsRepeatUntilAdmittedAndStartAgainOnRemoval) {
    SessionTimers t(0);
    std::vector<std::int64_t> asked;
    for (std::int64_t now = 0; now <= 10 * second; now += 10 * ms) {
        if (now == 3200 * ms) t.set_admitted(true, now);
        if (now == 8 * second) t.set_admitted(false, now);   // removed by a commit
        if (t.poll(now).join_request) asked.push_back(now);
        if (now < 3200 * ms) {
            EXPECT_LE(t.next_due(now), now + 1500 * ms);
        }
    }
    const std::vector<std::int64_t> expected = {0, 1500 * ms, 3000 * ms, 8000 * ms, 9500 * ms};
    EXPECT_EQ(asked, expected);
}

TEST(HandshakeScheduleTest, ARefusedPortIsAskedAgainSoonWithAGrowingJitteredPause) {
    std::vector<double> draws = {0.0, 0.999, 0.5, 0.5, 0.5, 0.5, 0.5};
    std::size_t next = 0;
    HandshakeSchedule s(0, 4 * second, [&] { return draws[next++ % draws.size()]; });
    EXPECT_EQ(s.sent(0), 1 * second);   // no answer: the ordinary retry
    std::vector<std::int64_t> pauses;
    std::int64_t now = 0;
    for (int i = 0; i < 7; ++i) {
        const std::int64_t again = s.refused(now);
        pauses.push_back(again - now);
        now = again;
    }
    // 50 ms at 75 %, 100 ms at just under 125 %, then 200, 400, 800 ms and the 1 s ceiling.
    const std::vector<std::int64_t> expected = {37'500, 124'950, 200'000, 400'000, 800'000, 1'000'000, 1'000'000};
    EXPECT_EQ(pauses, expected);
    EXPECT_TRUE(s.may_try(now));
    EXPECT_EQ(s.refused(3900 * ms), 4 * second);   // never past the budget
    EXPECT_FALSE(s.may_try(4 * second));
}

}  // namespace
}  // namespace mirantel::client
