// One room's rules on their own: where a session stands, what a join does, the committer
// rotation, leaving and the hand-over to a newer session. The same rules through the engine are
// in engine_rooms_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "server/room.h"

namespace mirantel {
namespace {

// Times in these tests are microseconds.
constexpr std::int64_t sec = 1'000'000;

// Every byte is v, so two keys are equal exactly when their v is, and a failed comparison shows
// whose key turned up.
crypto::Key32 key_of(std::uint8_t v) {
    crypto::Key32 k;
    k.fill(v);
    return k;
}

// The signing key is the one room_with gives the member whose cid equals who. The noise key is
// offset by 0x80, so the two keys of one person always differ and a mix-up would show.
JoinRequest request(std::uint8_t who, std::uint8_t link_mode = 2) {
    JoinRequest j;
    j.room_id.fill(0x11);
    j.link_mode = link_mode;
    j.signing_key = key_of(who);
    j.noise_key = key_of(static_cast<std::uint8_t>(who + 0x80));
    return j;
}

// A room whose members are the cids given, each with the signing key of its cid.
Room room_with(std::vector<std::uint32_t> members) {
    // The cid is cut to one byte for the key, so cids have to stay below 256 for members to have
    // distinct keys. Epoch, transcript and roster keep the defaults of Room.
    Room room;
    room.room_id.fill(0x11);
    for (const std::uint32_t cid : members) room.members[cid] = key_of(static_cast<std::uint8_t>(cid));
    return room;
}

TEST(Room, MemberStateIsDecidedInOnePlace) {
    Room room = room_with({1});
    room.pending_joins[2] = PendingJoin{key_of(2), key_of(0x82), 0};
    const std::int64_t probe_at = 10 * sec;
    struct Case {
        const char* name;
        std::uint32_t cid;
        bool known;             // the session exists
        bool probe_pending;
        std::int64_t last_rx;
        std::int64_t now;
        MemberState expected;
    };
    // The rows sit on both sides of each limit. At exactly probe_at + probe_series_us the series
    // is over, and a last_rx equal to probe_at is no answer, while one microsecond later is.
    // Silence alone, without a pending probe, does not make a zombie, and neither does a missing
    // session.
    const Case cases[] = {
        {"stranger", 3, true, false, 0, probe_at, MemberState::none},
        {"pending joiner", 2, true, false, 0, probe_at, MemberState::pending},
        {"member without a probe", 1, true, false, 0, probe_at + 9 * sec, MemberState::member},
        {"probe series not yet over", 1, true, true, 0, probe_at + probe_series_us - 1, MemberState::member},
        {"probe series over, unanswered", 1, true, true, probe_at, probe_at + probe_series_us, MemberState::zombie},
        {"answered after the first probe", 1, true, true, probe_at + 1, probe_at + probe_series_us,
         MemberState::member},
        {"session unknown", 1, false, true, 0, probe_at + probe_series_us, MemberState::member},
    };
    for (const Case& c : cases) {
        Session s;
        s.cid = c.cid;
        s.probe_pending = c.probe_pending;
        s.first_probe_at = probe_at;
        s.last_rx = c.last_rx;
        // The session is filled in for each row, but a row with known false passes null, so its
        // pending probe must have no effect.
        EXPECT_EQ(room.member_state(c.cid, c.known ? &s : nullptr, c.now), c.expected) << c.name;
    }
}

TEST(Room, JoinFoundsWaitsOrRejoins) {
    // The first joiner founds the room and sets its link mode.
    Room room;
    EXPECT_EQ(room.join(1, request(1, 3), 0, 5 * sec), JoinStep::founded);
    EXPECT_EQ(room.link_mode, 3);
    EXPECT_TRUE(room.members.contains(1));

    // A second joiner waits for a commit; asking again keeps its first request time.
    EXPECT_EQ(room.join(2, request(2, 1), 0, 6 * sec), JoinStep::waiting);
    // The repeat comes a second later, yet the time stays at 6 s. The sweep measures a joiner's
    // age from that time, so asking again cannot prolong the wait.
    EXPECT_EQ(room.join(2, request(2, 1), 0, 7 * sec), JoinStep::waiting);
    ASSERT_TRUE(room.pending_joins.contains(2));
    EXPECT_EQ(room.pending_joins.at(2).first_request_at, 6 * sec);
    EXPECT_EQ(room.link_mode, 3) << "a waiting joiner does not change the mode";

    // A lone member joining again starts the history over; with others it changes nothing.
    room.epoch = 7;
    // Epoch, transcript and revoked keys are all set beforehand, so that the rejoin has something
    // to clear.
    room.transcript = crypto::Digest32{};
    room.revoked.insert(key_of(9));
    EXPECT_EQ(room.join(1, request(1, 1), 0, 8 * sec), JoinStep::rejoined);
    EXPECT_EQ(room.epoch, 0u);
    EXPECT_FALSE(room.transcript.has_value());
    EXPECT_TRUE(room.revoked.empty());
    EXPECT_EQ(room.link_mode, 1);

    Room crowded = room_with({1, 2});
    crowded.epoch = 7;
    EXPECT_EQ(crowded.join(1, request(1), 0, 8 * sec), JoinStep::rejoined);
    EXPECT_EQ(crowded.epoch, 7u);
}

TEST(Room, NewcomersBeyondTheLimitsAreRefusedButKnownJoinersAreNot) {
    struct Case {
        const char* name;
        std::size_t members;
        std::size_t pending;
        std::size_t same_ip;
        JoinStep expected;
    };
    const Case cases[] = {
        {"room has space", 1, 0, 0, JoinStep::waiting},
        {"members full", max_room_members, 0, 0, JoinStep::refused_full},
        {"pending full", 1, max_pending_joins, 0, JoinStep::refused_full},
        {"address has its share", 1, 0, max_pending_joins_per_ip, JoinStep::refused_full},
        {"address one short of its share", 1, 0, max_pending_joins_per_ip - 1, JoinStep::waiting},
    };
    for (const Case& c : cases) {
        Room room;
        // Filler cids start at 1000 and 5000 to stay clear of the newcomer's cid 1. The filler
        // members carry the newcomer's signing key, and it is still treated as a newcomer:
        // membership goes by cid, not by key.
        for (std::uint32_t i = 0; i < c.members; ++i) room.members[1000 + i] = key_of(1);
        for (std::uint32_t i = 0; i < c.pending; ++i) room.pending_joins[5000 + i] = PendingJoin{};
        EXPECT_EQ(room.join(1, request(1), c.same_ip, 0), c.expected) << c.name;
        if (c.expected == JoinStep::refused_full) {
            EXPECT_FALSE(room.pending_joins.contains(1)) << c.name;
            // A member or a joiner already waiting is never turned away by the limits.
            room.pending_joins[1] = PendingJoin{};
            EXPECT_EQ(room.join(1, request(1), c.same_ip, 0), JoinStep::waiting) << c.name;
            // The waiting entry goes before the member entry is made, so the last join is judged
            // on membership alone. In the full-members row this puts the room one over its limit,
            // and the member still gets in.
            room.pending_joins.erase(1);
            room.members[1] = key_of(1);
            EXPECT_EQ(room.join(1, request(1), c.same_ip, 0), JoinStep::rejoined) << c.name;
        }
    }
}

TEST(Room, CommitterRotatesAmongOtherMembersAdminsFirst) {
    Room room = room_with({10, 20, 30});
    // The entries list roster id, signing key, noise key and admin flag. They hold no cid, so a
    // member is matched to its entry by signing key: key_of(30) is cid 30.
    room.roster = std::vector<RosterEntry>{{1, key_of(30), key_of(0), 1}, {2, key_of(10), key_of(0), 0}};
    // Admin 30, then roster member 10, then 20 whom the roster does not name; never the requester.
    std::vector<std::uint32_t> chosen;
    std::int64_t now = 0;
    // Each round moves on by one whole rotation. The second request in a round comes one
    // microsecond before the turn ends, so it must name nobody and leave the order undisturbed.
    for (int i = 0; i < 4; ++i, now += committer_rotation_us) {
        const auto c = room.choose_committer(99, now);
        ASSERT_TRUE(c.has_value());
        chosen.push_back(*c);
        EXPECT_EQ(room.pending_committer->cid, *c);
        EXPECT_FALSE(room.choose_committer(99, now + committer_rotation_us - 1).has_value())
            << "asked again too soon";
    }
    EXPECT_EQ(chosen, (std::vector<std::uint32_t>{30, 10, 20, 30}));
    // Here the requester is itself a member and is passed over; 30 is named although it also had
    // the turn before.
    EXPECT_EQ(room.choose_committer(10, now), std::optional<std::uint32_t>(30));

    Room alone = room_with({10});
    EXPECT_FALSE(alone.choose_committer(10, 0).has_value()) << "nobody else to ask";
    EXPECT_TRUE(alone.committer_attempts.empty());
}

TEST(Room, LastMemberLeavingLetsThePendingJoinersGo) {
    Room room = room_with({1, 2});
    room.pending_joins[3] = PendingJoin{};
    room.pending_joins[4] = PendingJoin{};

    // Member 2 is still in the room, so both joiners keep waiting for a commit.
    Departure d = room.leave(1, 0);
    EXPECT_TRUE(d.was_member);
    EXPECT_TRUE(d.dropped.empty());
    EXPECT_EQ(room.pending_joins.size(), 2u);

    d = room.leave(3, 0);
    EXPECT_FALSE(d.was_member);
    EXPECT_FALSE(room.pending_joins.contains(3));

    d = room.leave(2, 0);
    EXPECT_TRUE(d.was_member);
    // Joiner 3 withdrew above, so 4 is the one left to report as dropped.
    EXPECT_EQ(d.dropped, (std::vector<std::uint32_t>{4}));
    EXPECT_TRUE(room.empty());
    EXPECT_TRUE(room.pending_joins.empty());
}

TEST(Room, HandOverKeepsKeyAndCommitterDuty) {
    Room room = room_with({1, 2});
    room.pending_committer = PendingCommitter{1, 0};
    EXPECT_FALSE(room.hand_over(7, 8)) << "no member 7";
    ASSERT_TRUE(room.hand_over(1, 9));
    EXPECT_FALSE(room.members.contains(1));
    // The new cid takes over the old member's key: 9 holds key_of(1), not key_of(9).
    EXPECT_EQ(room.members.at(9), key_of(1));
    EXPECT_EQ(room.pending_committer->cid, 9u);
    EXPECT_EQ(room.member_cids(), (std::vector<std::uint32_t>{2, 9}));
}

TEST(Room, SweepLetsOldJoinersAndRecordsGo) {
    Room room = room_with({1});
    room.pending_joins[2] = PendingJoin{key_of(2), key_of(0x82), 0};
    room.pending_joins[3] = PendingJoin{key_of(3), key_of(0x83), 1};
    room.committer_attempts[2] = CommitterAttempt{0, 1};
    room.committer_attempts[3] = CommitterAttempt{1, 1};
    // Joiner 2 asked at 0 and joiner 3 at 1. One microsecond before the lifetime both stay; at the
    // lifetime joiner 2 is exactly that old and goes, while joiner 3 is one microsecond short of
    // it. The result lists dropped joiners, not dropped committer records.
    EXPECT_TRUE(room.sweep(pending_join_lifetime_us - 1).empty());
    EXPECT_EQ(room.sweep(pending_join_lifetime_us), (std::vector<std::uint32_t>{2}));
    EXPECT_FALSE(room.committer_attempts.contains(2));
    EXPECT_TRUE(room.committer_attempts.contains(3));
    EXPECT_TRUE(room.pending_joins.contains(3));
}


TEST(Room, ForwardAllowanceGivesASecondsWorthAtOnceThenItsRate) {
    ForwardAllowance a;
    // Four per second makes one every 250,000 us, so after the first four are used up, 249,999 us
    // is too early and 250,000 us yields exactly one.
    a.per_second = 4;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(a.take(10 * sec)) << i;
    EXPECT_FALSE(a.take(10 * sec));
    EXPECT_FALSE(a.take(10 * sec + 249'999));
    EXPECT_TRUE(a.take(10 * sec + 250'000));
    EXPECT_FALSE(a.take(10 * sec + 250'000));
    // A long quiet spell saves up no more than a second's worth.
    int taken = 0;
    while (a.take(100 * sec)) ++taken;
    EXPECT_EQ(taken, 4);
    // An allowance whose rate was left at its default sets no limit, even with the clock standing
    // still.
    ForwardAllowance unlimited;
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(unlimited.take(0));
}

IpAddress network(std::uint8_t n) { return IpAddress::v4(192, 0, 2, n); }

TEST(Room, HeldRequestsGoToTheNetworkServedLeastRecentlyFirst) {
    Room room = room_with({1});
    // An empty forwarded means the joiner's request has not been passed on yet; owed means the
    // room still holds the request for a later turn.
    const auto waiting = [&](std::uint32_t cid, std::uint8_t net, std::optional<std::int64_t> forwarded,
                             bool owed, std::int64_t first) {
        PendingJoin p{key_of(static_cast<std::uint8_t>(cid)), key_of(0x80), first};
        p.network = network(net);
        p.forwarded_at = forwarded;
        if (owed) p.owed = request(static_cast<std::uint8_t>(cid));
        room.pending_joins[cid] = p;
    };
    waiting(10, 1, 5 * sec, false, 0);       // network 1 was served at 5 s ...
    waiting(11, 1, std::nullopt, true, 0);   // ... so its other joiner waits behind
    waiting(20, 2, 2 * sec, true, 1);        // network 2 was served at 2 s
    waiting(30, 3, std::nullopt, true, 9);   // network 3 never: first, though it asked last
    waiting(31, 3, std::nullopt, true, 8);   // and of its two the one waiting longer
    waiting(40, 4, std::nullopt, false, 0);  // nothing held
    std::vector<std::uint32_t> order;
    for (auto next = room.next_owed(); next; next = room.next_owed()) {
        order.push_back(*next);
        // Clearing the held request takes this joiner out of the running, so the next call names
        // another and the loop ends. The forwarding time is left alone, so network 3 still counts
        // as unserved after 31, and 30 follows before 20 (served at 2 s) and 11 (at 5 s).
        room.pending_joins.at(*next).owed.reset();
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{31, 30, 20, 11}));
}

// A joiner can be replaced once enough time has passed since its forwarding, and when its network
// has more joiners waiting than the newcomer's. At 10 s cid 10 gives way before 20, although 20
// was forwarded earlier, because network 1 has three waiting. At 2.5 s cid 20 was forwarded 2.5 s
// ago and qualifies, while 10, at 1.5 s, does not yet.
TEST(Room, FullRoomReplacesOnlyAJoinerThatHadItsTurnFromABiggerNetwork) {
    struct Case {
        const char* name;
        std::size_t newcomer_waiting;   // joiners of the newcomer's network already waiting
        std::int64_t now;
        std::optional<std::uint32_t> replaced;
    };
    // Network 1: cids 10..12, forwarded at 1, 2, 3 s; network 2: cid 20, forwarded at 0 s;
    // network 3: cid 30, never forwarded.
    const Case cases[] = {
        {"nobody had its turn yet", 0, 1 * sec + 999'999, std::nullopt},
        {"the longest served of the biggest network", 0, 10 * sec, 10},
        {"a network as big as the biggest gets nothing", 3, 10 * sec, std::nullopt},
        {"a network of two takes from the one of three", 2, 10 * sec, 10},
        {"a network of one takes from the biggest first", 1, 10 * sec, 10},
        {"only network 2 had its turn: taken by a fresh network", 0, 2 * sec + 500'000, 20},
    };
    for (const Case& c : cases) {
        Room room = room_with({1});
        const auto waiting = [&](std::uint32_t cid, std::uint8_t net, std::optional<std::int64_t> forwarded) {
            PendingJoin p{key_of(static_cast<std::uint8_t>(cid)), key_of(0x80), 0};
            p.network = network(net);
            p.forwarded_at = forwarded;
            room.pending_joins[cid] = p;
        };
        waiting(10, 1, 1 * sec);
        waiting(11, 1, 2 * sec);
        waiting(12, 1, 3 * sec);
        waiting(20, 2, 0);
        // With no forwarding time this joiner has not had its turn, and no row expects it to be
        // replaced, however late the clock.
        waiting(30, 3, std::nullopt);
        EXPECT_EQ(room.replaceable(c.newcomer_waiting, c.now), c.replaced) << c.name;
    }
}

}  // namespace
}  // namespace mirantel
