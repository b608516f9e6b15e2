// The session table's timer structures against a full walk: after any mix of inserts, erases,
// moved times and taken sessions the heaps name the earliest time and hand out exactly the
// sessions that are due; idle sessions are found at 90 s of their latest packet however often
// they were heard from since they were queued; the watch sets visit their members once each.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "server/session_heap.h"
#include "server/session_table.h"

namespace mirantel {
namespace {

constexpr std::int64_t sec = 1'000'000;

Session session_of(std::uint32_t cid, std::int64_t last_rx = 0) {
    Session s;
    s.cid = cid;
    s.static_key.fill(static_cast<std::uint8_t>(cid));
    s.peer = {IpAddress::v4(10, 0, static_cast<std::uint8_t>(cid >> 8), static_cast<std::uint8_t>(cid)), 4000};
    s.last_rx = last_rx;
    return s;
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Random changes to a heap of 64 sessions; after each one its order, its slots and its earliest
// time agree with a map of what was set.
TEST(SessionHeap, AgreesWithAFullWalkAfterRandomChanges) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        std::deque<Session> pool(64);
        SessionHeap heap(&TimerSlots::link);
        std::map<Session*, std::int64_t> expected;
        for (int step = 0; step < 5000; ++step) {
            Session& s = pool[rng() % pool.size()];
            switch (rng() % 4) {
            case 0:
            case 1: {
                // Few distinct times, so ties are common.
                const auto at = static_cast<std::int64_t>(rng() % 50);
                heap.set(s, at);
                expected[&s] = at;
                break;
            }
            case 2:
                heap.erase(s);
                expected.erase(&s);
                break;
            case 3:
                if (heap.empty()) break;
                ASSERT_EQ(expected.at(&heap.top()), heap.earliest());
                expected.erase(&heap.top());
                heap.erase(heap.top());
                break;
            }
            ASSERT_TRUE(heap.valid()) << "seed " << seed << " step " << step;
            ASSERT_EQ(heap.size(), expected.size());
            std::int64_t earliest = no_expiry;
            for (const auto& [session, at] : expected) earliest = std::min(earliest, at);
            ASSERT_EQ(heap.earliest(), earliest);
            ASSERT_EQ(heap.at(s), expected.contains(&s) ? expected[&s] : no_expiry);
            ASSERT_EQ(heap.contains(s), expected.contains(&s));
        }
    }
}

// The same through the table, with sessions coming and going: what take_link_due hands out is
// exactly what a walk of every session finds due, and an erased session is never named again.
TEST(SessionTableTimers, LinkDueAgreesWithAFullWalkWhileSessionsComeAndGo) {
    std::mt19937 rng(7);
    SessionTable t(1, 7, 9);
    std::map<std::uint32_t, std::int64_t> due;   // every live session; no_expiry when none
    std::uint32_t next_cid = 1;
    std::int64_t now = 0;
    std::vector<Session*> taken;
    for (int step = 0; step < 4000; ++step) {
        const std::uint32_t pick = due.empty() ? 0 : std::next(due.begin(), rng() % due.size())->first;
        switch (rng() % 5) {
        case 0:
            t.insert(session_of(next_cid));
            due[next_cid++] = no_expiry;
            break;
        case 1:
            if (pick == 0) break;
            ASSERT_TRUE(t.erase(pick));
            due.erase(pick);
            break;
        case 2:
        case 3: {
            if (pick == 0) break;
            const std::int64_t at = rng() % 8 == 0 ? no_expiry : now + static_cast<std::int64_t>(rng() % 100);
            t.set_link_due(*t.find(pick), at);
            due[pick] = at;
            break;
        }
        case 4: {
            now += static_cast<std::int64_t>(rng() % 40);
            taken.clear();
            t.take_link_due(now, taken);
            std::vector<std::uint32_t> got;
            for (Session* s : taken) got.push_back(s->cid);
            std::vector<std::uint32_t> want;
            for (auto& [cid, at] : due) {
                if (at > now) continue;
                want.push_back(cid);
                at = no_expiry;   // taken: out of the queue until set again
            }
            ASSERT_EQ(sorted(got), want) << "step " << step;
            break;
        }
        }
        std::int64_t earliest = no_expiry;
        for (const auto& [cid, at] : due) {
            earliest = std::min(earliest, at);
            ASSERT_EQ(t.link_due(*t.find(cid)), at);
        }
        ASSERT_EQ(t.next_link_due(), earliest) << "step " << step;
    }
}

// Idle sessions: a session is queued at the deadline its last_rx gave on insert; one heard from
// since (last_rx moved, the queue untouched) is found at 90 s of its latest packet, not of the
// queued one, and an erased one is never found.
TEST(SessionTableTimers, IdleAtNinetySecondsOfTheLatestPacket) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> asked_at;   // idle_cids at each of these times, in order
        std::vector<std::vector<std::uint32_t>> idle;
    };
    // Session 1: silent since 0. Session 2: heard from at 50 s. Session 3: heard from at 50 s
    // and at 120 s. Session 4: silent since 10 s, erased at once.
    const std::vector<Case> cases{
        {"asked only at the end", {210 * sec}, {{1, 2, 3}}},
        {"asked at every deadline",
         {90 * sec - 1, 90 * sec, 140 * sec - 1, 140 * sec, 210 * sec - 1, 210 * sec},
         {{}, {1}, {1}, {1, 2}, {1, 2}, {1, 2, 3}}},
        {"asked twice at one time", {100 * sec, 100 * sec, 140 * sec, 140 * sec}, {{1}, {1}, {1, 2}, {1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionTable t(1, 7, 9);
        for (std::uint32_t cid = 1; cid <= 3; ++cid) t.insert(session_of(cid, 0));
        t.insert(session_of(4, 10 * sec));
        ASSERT_TRUE(t.erase(4));
        t.find(2)->last_rx = 50 * sec;
        t.find(3)->last_rx = 50 * sec;
        for (std::size_t i = 0; i < c.asked_at.size(); ++i) {
            if (c.asked_at[i] >= 100 * sec) t.find(3)->last_rx = std::max(t.find(3)->last_rx, 120 * sec);
            EXPECT_EQ(sorted(t.idle_cids(c.asked_at[i])), c.idle[i]) << "at " << c.asked_at[i];
        }
    }
}

// The watch sets: each member visited once per sweep, a member let go or erased is not visited
// again, and one watched again comes back.
TEST(SessionTableTimers, WatchSetsVisitEachMemberOnce) {
    SessionTable t(1, 7, 9);
    for (std::uint32_t cid = 1; cid <= 6; ++cid) t.insert(session_of(cid));
    for (std::uint32_t cid = 1; cid <= 5; ++cid) t.watch_probe_series(*t.find(cid));
    t.watch_probe_series(*t.find(2));   // twice: still one member
    t.watch_path_check(*t.find(6));
    ASSERT_TRUE(t.erase(1));
    const auto visit = [&](auto keep) {
        std::vector<std::uint32_t> seen;
        t.sweep_probe_series([&](Session& s) {
            seen.push_back(s.cid);
            return keep(s.cid);
        });
        return sorted(seen);
    };
    EXPECT_EQ(visit([](std::uint32_t cid) { return cid % 2 == 0; }), (std::vector<std::uint32_t>{2, 3, 4, 5}));
    EXPECT_EQ(visit([](std::uint32_t) { return true; }), (std::vector<std::uint32_t>{2, 4}));
    t.watch_probe_series(*t.find(3));
    ASSERT_TRUE(t.erase(4));
    EXPECT_EQ(visit([](std::uint32_t) { return true; }), (std::vector<std::uint32_t>{2, 3}));
    std::vector<std::uint32_t> checks;
    t.sweep_path_checks([&](Session& s) {
        checks.push_back(s.cid);
        return true;
    });
    EXPECT_EQ(checks, std::vector<std::uint32_t>{6}) << "the two sets are apart";
}

}  // namespace
}  // namespace mirantel
