// Rooms through the engine: joins, committer choice and probes, commits, leaves, limits and
// ghosts, each driven with chosen times and checked by what every client receives.
#include <gtest/gtest.h>

#include "tests/server/room_fixture.h"

namespace mirantel::test {
namespace {

// Times are in microseconds, so 2'999'999 is one tick short of 3 * second and 5'500'000 is five
// and a half seconds.
constexpr std::int64_t t0 = 1'000 * second;

class Rooms : public RoomFixture {
protected:
    // Clients go first because their sessions belong to the engine being replaced. A reference
    // from an earlier add_client must not be used after this call.
    void fresh_engine() {
        clients.clear();
        make_engine();
    }
    // Lists admitted members in the order the room's map keeps them; joiners still waiting for a
    // commit are not among them. A room that does not exist gives an empty list, so a test that
    // needs to tell the two apart must call find_room itself.
    std::vector<std::uint32_t> member_cids(const RoomId& id) {
        std::vector<std::uint32_t> cids;
        if (const Room* r = engine->find_room(id)) {
            for (const auto& [cid, key] : r->members) cids.push_back(cid);
        }
        return cids;
    }
    // `a` creates the room and commits the others in; returns the roster.
    std::vector<RosterEntry> form(RoomClient& a, const std::vector<RoomClient*>& others) {
        // The first join makes `a` a member without a commit. The others become members through
        // admit, which adds them to the roster as it goes, so `a` is entry 1 and the others follow
        // in the order given.
        join(a, room, t0);
        std::vector<RosterEntry> roster = {a.entry(1, true)};
        admit(a, room, others, roster, t0);
        return roster;
    }
    // The largest commit a room may see: 128 roster entries, 256 revoked keys, the largest blob.
    Commit largest_commit(RoomClient& a, const RoomClient& b) {
        std::vector<RosterEntry> roster = {a.entry(1, true), b.entry(2)};
        // Entries 3 to 128 get keys from made-up seeds that no connected client holds. They give
        // the commit its full size, but just `a` and `b` can become members through it.
        for (std::uint16_t i = 3; i <= max_roster_entries; ++i) {
            roster.push_back({i, crypto::ed25519_public_key(key_of(0x600000 + i)),
                              crypto::x25519_public_key(key_of(0x700000 + i)), 0});
        }
        std::vector<crypto::Key32> revoked;
        // Big-endian counters keep the keys in ascending byte order: 255 is 00 00 00 FF and 256 is
        // 00 00 01 00. A little-endian store would put 256 before 1, and a commit with descending
        // revoked keys is refused.
        for (std::uint32_t i = 0; i < max_revoked_keys; ++i) {
            crypto::Key32 k{};
            store_be32(k.data(), i);
            revoked.push_back(k);
        }
        Commit big = commit_of(a, room, roster, revoked);
        big.profile_blob.assign(max_profile_blob, 0x3C);
        // The blob was filled in after commit_of had signed, so the signature has to be made again
        // over the final content.
        sign_commit(big, a.sign_seed);
        return big;
    }
    const RoomId room = room_named(0x21);
};

// The first joiner needs nobody's consent: it is a member at once, at epoch 0 because no commit
// has been made, and its link mode 2 becomes the room's.
TEST_F(Rooms, FirstJoinMakesTheOnlyMember) {
    RoomClient& a = add_client(t0);
    const auto out = join(a, room, t0, 2);
    const auto states = inbox(a, out, t0).all<RoomState>();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].room_id, room);
    EXPECT_EQ(states[0].epoch, 0u);
    EXPECT_EQ(states[0].member_count, 1);
    EXPECT_EQ(states[0].link_mode, 2);
    EXPECT_FALSE(states[0].holder_present);
    EXPECT_EQ(member_cids(room), std::vector<std::uint32_t>{a.cid()});
    EXPECT_EQ(engine->find_session(a.cid())->room_id, room);
    EXPECT_EQ(engine->room_count(), 1u);
}

TEST_F(Rooms, SecondJoinGoesToTheCommitterProbedAfterThreeSilentSeconds) {
    // Last microsecond without a probe, then the first with one. The silence runs from a's own
    // join at t0, the last thing it sent.
    for (const auto& [delay, probed] : std::vector<std::pair<std::int64_t, bool>>{{2'999'999, false}, {3 * second, true}}) {
        // Each row needs its own engine; otherwise `b` would already be waiting in the room and
        // a's silence would not start at t0.
        fresh_engine();
        RoomClient& a = add_client(t0);
        RoomClient& b = add_client(t0);
        join(a, room, t0, 3);
        const std::int64_t t = t0 + delay;
        const auto out = join(b, room, t, 1);
        const auto states = inbox(b, out, t).all<RoomState>();
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0].member_count, 2);
        EXPECT_EQ(states[0].link_mode, 3);   // the room's mode, not the joiner's
        const Inbox at_a = inbox(a, out, t);
        const auto forwarded = at_a.all<JoinRequest>();
        ASSERT_EQ(forwarded.size(), 1u);
        EXPECT_EQ(forwarded[0].signing_key, b.signing_key);
        EXPECT_EQ(forwarded[0].noise_key, b.noise_key());
        // The request is forwarded with the room's mode as well, although `b` asked with 1.
        EXPECT_EQ(forwarded[0].link_mode, 3);
        EXPECT_EQ(at_a.probed(), probed) << delay;
        EXPECT_EQ(member_cids(room), std::vector<std::uint32_t>{a.cid()});   // b waits for a commit
        // A waiting joiner's session already names the room, so room_id alone does not prove
        // membership.
        EXPECT_EQ(engine->find_session(b.cid())->room_id, room);
    }
}

// The same joiner asks three times, at 5.0, 5.5 and 6.3 s. The second request falls within 1.2 s
// of the first and is answered but not forwarded. The third comes 1.3 s after the first, though
// just 0.8 s after the second, so a request that was not forwarded does not restart the wait.
TEST_F(Rooms, CommitterRotatesOnlyAfterOnePointTwoSeconds) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    RoomClient& c = add_client(t0);
    std::vector<RosterEntry> roster = form(a, {&b});

    const auto first = join(c, room, t0 + 5 * second);
    EXPECT_EQ(inbox(a, first, t0).all<JoinRequest>().size(), 1u);   // the admin ranks first
    EXPECT_EQ(inbox(b, first, t0).all<JoinRequest>().size(), 0u);

    const auto soon = join(c, room, t0 + 5'500'000);
    // The joiner still gets its answer while the forwarding is held back.
    EXPECT_EQ(inbox(c, soon, t0).all<RoomState>().size(), 1u);
    EXPECT_EQ(inbox(a, soon, t0).all<JoinRequest>().size(), 0u);
    EXPECT_EQ(inbox(b, soon, t0).all<JoinRequest>().size(), 0u);

    const auto later = join(c, room, t0 + 6'300'000);
    EXPECT_EQ(inbox(a, later, t0).all<JoinRequest>().size(), 0u);
    EXPECT_EQ(inbox(b, later, t0).all<JoinRequest>().size(), 1u);   // the second candidate
}

TEST_F(Rooms, CommitAdmitsChainsAndAnswersAWrongEpochWithANotice) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    join(a, room, t0);
    join(b, room, t0);
    // The first commit may carry any previous transcript.
    CommitDraft d;
    Commit first = commit_of(a, room, {a.entry(1, true), b.entry(2)});
    // Changed after commit_of signed it, hence the second signing; otherwise the commit would fail
    // on its signature and say nothing about the transcript.
    first.prev_transcript.fill(0xEE);
    sign_commit(first, a.sign_seed);
    const auto out = control(a, first, t0);
    // The committer gets its own commit back, and `b`, until now just waiting, gets the commit
    // that admits it.
    EXPECT_EQ(inbox(a, out, t0).all<Commit>(), std::vector<Commit>{first});
    EXPECT_EQ(inbox(b, out, t0).all<Commit>(), std::vector<Commit>{first});
    const Room* r = engine->find_room(room);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->epoch, 1u);
    // The room keeps this value, and the next commit must carry it as its previous transcript.
    EXPECT_EQ(r->transcript, commit_transcript(first));
    EXPECT_EQ(member_cids(room).size(), 2u);

    const std::uint64_t rejected = engine->rejected_packets();
    Commit skip = commit_of(a, room, {a.entry(1, true), b.entry(2)});
    // The room is at epoch 1, so 2 would be next. A wrong epoch is answered with the current one
    // and is not counted as a rejected packet.
    skip.epoch = 5;
    sign_commit(skip, a.sign_seed);
    const auto notice = inbox(a, control(a, skip, t0 + second), t0).all<EpochConflictNotice>();
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(notice[0].current_epoch, 1u);
    EXPECT_EQ(engine->rejected_packets(), rejected);

    Commit unchained = commit_of(a, room, {a.entry(1, true), b.entry(2)});
    // Here the epoch fits and the signature is good; a single flipped bit in the previous
    // transcript is enough to have the commit counted as rejected and sent to nobody.
    unchained.prev_transcript[0] ^= 1;
    sign_commit(unchained, a.sign_seed);
    EXPECT_TRUE(inbox(b, control(a, unchained, t0 + 2 * second), t0).messages.empty());
    EXPECT_EQ(engine->rejected_packets(), rejected + 1);

    // An untouched commit is accepted as epoch 2, which shows that the two refusals before it left
    // the epoch and transcript alone.
    const Commit next = commit_of(a, room, {a.entry(1, true), b.entry(2)});
    EXPECT_EQ(inbox(b, control(a, next, t0 + 3 * second), t0).all<Commit>().size(), 1u);
    EXPECT_EQ(engine->find_room(room)->epoch, 2u);
}

TEST_F(Rooms, OnlyAnAdminRemovesAMemberWhoStillHearsOfIt) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    RoomClient& c = add_client(t0);
    std::vector<RosterEntry> roster = form(a, {&b, &c});
    ASSERT_EQ(member_cids(room).size(), 3u);

    // form() put the roster in the order a, b, c, so the first two entries leave out `c`.
    const std::vector<RosterEntry> without_c = {roster[0], roster[1]};
    const std::uint64_t rejected = engine->rejected_packets();
    // The commit comes from a real member and is properly signed, yet `b` is no admin, so it may
    // not shorten the roster.
    const auto refused = control(b, commit_of(b, room, without_c), t0 + 5 * second);
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(engine->rejected_packets(), rejected + 1);
    EXPECT_EQ(member_cids(room).size(), 3u);

    const auto out = control(a, commit_of(a, room, without_c), t0 + 6 * second);
    // The commit goes to the members from before it as well, which is how `c` learns of its
    // removal; its session is then free of the room.
    for (RoomClient* x : {&a, &b, &c}) EXPECT_EQ(inbox(*x, out, t0).all<Commit>().size(), 1u);
    EXPECT_EQ(member_cids(room), (std::vector<std::uint32_t>{a.cid(), b.cid()}));
    EXPECT_FALSE(engine->find_session(c.cid())->room_id);
}

// Each row spoils one thing in an otherwise acceptable commit and sends it over a's session. A
// refusal must add exactly one to the rejected count, send nothing and leave the room at epoch 0,
// so that the next row starts from the same state.
TEST_F(Rooms, RefusedCommitsAreCountedAndChangeNothing) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    join(a, room, t0);
    join(b, room, t0);
    crypto::Key32 low{}, high{};
    high[0] = 0xFF;
    struct Row {
        const char* name;
        std::function<Commit()> make;
    };
    const std::vector<Row> rows = {
        {"revoked keys descending",
         [&] {
             Commit c = commit_of(a, room, {a.entry(1, true), b.entry(2)});
             // `low` is all zeros and `high` begins with 0xFF, so this order descends. Signing
             // again leaves the order as the sole fault.
             c.revoked = {high, low};
             sign_commit(c, a.sign_seed);
             return c;
         }},
        {"c != n",
         [&] {
             Commit c = commit_of(a, room, {a.entry(1, true), b.entry(2)});
             // One member signature remains for a roster of two. The commit is signed again so
             // that the count is what fails, not the admin's signature.
             c.member_sigs.pop_back();
             sign_commit(c, a.sign_seed);
             return c;
         }},
        {"signed by someone else", [&] { return commit_of(b, room, {a.entry(1, true), b.entry(2)}); }},
        {"another room", [&] { return commit_of(a, room_named(0x77), {a.entry(1, true), b.entry(2)}); }},
    };
    for (const Row& row : rows) {
        const std::uint64_t rejected = engine->rejected_packets();
        const auto out = control(a, row.make(), t0);
        EXPECT_TRUE(out.empty()) << row.name;
        EXPECT_EQ(engine->rejected_packets(), rejected + 1) << row.name;
        EXPECT_EQ(engine->find_room(room)->epoch, 0u) << row.name;
    }
}

// A waiting joiner does not keep a room alive. When the sole member leaves, the room goes, b's
// session is released without a message, and a later join under the same id makes a new room with
// another nonce.
TEST_F(Rooms, LastMemberLeavingDeletesTheRoomAndANewJoinGetsANewNonce) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    const auto first = inbox(a, join(a, room, t0), t0).all<RoomState>();
    join(b, room, t0);
    ASSERT_EQ(first.size(), 1u);

    const auto out = control(a, LeaveRoom{room}, t0 + second);
    EXPECT_TRUE(inbox(b, out, t0).messages.empty());
    EXPECT_EQ(engine->find_room(room), nullptr);
    EXPECT_FALSE(engine->find_session(a.cid())->room_id);
    EXPECT_FALSE(engine->find_session(b.cid())->room_id);   // the waiting joiner goes too

    const auto again = inbox(a, join(a, room, t0 + 2 * second), t0).all<RoomState>();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].member_count, 1);
    EXPECT_NE(again[0].room_nonce, first[0].room_nonce);
}

// A leave arrives as a control message from the client, while close_session ends the session from
// the server's side. Both must tell the remaining members the new count: three become two, then
// one.
TEST_F(Rooms, RemainingMembersHearOfALeaveAndOfAClosedSession) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    RoomClient& c = add_client(t0);
    std::vector<RosterEntry> roster = form(a, {&b, &c});

    const auto left = control(c, LeaveRoom{room}, t0 + second);
    for (RoomClient* x : {&a, &b}) {
        const auto states = inbox(*x, left, t0).all<RoomState>();
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0].member_count, 2);
    }
    std::vector<OutgoingPacket> out;
    engine->close_session(b.cid(), t0 + 2 * second, out);
    const auto states = inbox(a, out, t0).all<RoomState>();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].member_count, 1);
}

TEST_F(Rooms, SilentCommitterIsDroppedAtTheNextJoinAndTheRequesterStartsAFreshRoom) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    const auto made = inbox(a, join(a, room, t0), t0).all<RoomState>();
    // This join starts the probe series at 3 s. The next one, at 7 s, is exactly 4 s into it,
    // which is when an unanswered committer may be dropped.
    const auto asked = join(b, room, t0 + 3 * second);   // a is probed: silent for 3 s
    ASSERT_TRUE(inbox(a, asked, t0).probed());

    // 4 s into the series without a word from a, b asks again.
    const auto out = join(b, room, t0 + 7 * second);
    const auto states = inbox(b, out, t0).all<RoomState>();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].member_count, 1);
    EXPECT_EQ(states[0].epoch, 0u);
    EXPECT_NE(states[0].room_nonce, made[0].room_nonce);
    EXPECT_EQ(member_cids(room), std::vector<std::uint32_t>{b.cid()});
    EXPECT_FALSE(engine->find_session(a.cid())->room_id);
    // The dropped committer is not told; it just finds its session in no room.
    EXPECT_TRUE(inbox(a, out, t0).messages.empty());
}

TEST_F(Rooms, AnAnsweringCommitterIsKept) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    join(a, room, t0);
    join(b, room, t0 + 3 * second);
    PacketBytes keepalive;
    ASSERT_TRUE(a.session.seal(OuterType::Keepalive, {}, keepalive));
    // A keepalive half a second into the series counts as an answer. By the second join `a` has
    // been silent for 3.5 s again, but the old series no longer counts against it, so it stays and
    // `b` goes on waiting.
    send(a.addr, keepalive.span(), t0 + 3'500'000);
    join(b, room, t0 + 7 * second);
    EXPECT_EQ(member_cids(room), std::vector<std::uint32_t>{a.cid()});
}

TEST_F(Rooms, ProbeSeriesRepeatsEverySecondForFourSecondsInTheSweep) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    join(a, room, t0);
    const std::int64_t p0 = t0 + 3 * second;
    // The first probe goes out with the join itself, so the loop below should find just the three
    // repeats.
    ASSERT_TRUE(inbox(a, join(b, room, p0), p0).probed());
    std::vector<std::int64_t> probes;
    // The runtime ticks every 2 ms or a little more.
    for (std::int64_t t = p0 + 2000; t < p0 + 8 * second; t += 2000 + (t / 2000) % 3) {
        std::vector<OutgoingPacket> out;
        engine->tick(t, out);
        if (inbox(a, out, t).probed()) probes.push_back(t - p0);
        EXPECT_FALSE(inbox(b, out, t).probed());
    }
    ASSERT_EQ(probes.size(), 3u);
    std::int64_t previous = 0;
    for (const std::int64_t at : probes) {
        EXPECT_GE(at - previous, second);
        // The repeats depend on a periodic sweep, so one may be late by up to about a quarter
        // second, but not early. Three gaps below 1.26 s put the last probe under 3.78 s, and a
        // fourth could not come before 4 s.
        EXPECT_LT(at - previous, second + 260'000);
        previous = at;
    }
    EXPECT_LT(probes.back(), 4 * second);
}

TEST_F(Rooms, PendingJoinsExpireInTheSweepAfterFifteenSeconds) {
    // Last microsecond in which the join is still waiting, then the first in which it has expired.
    for (const auto& [t, still_pending] : std::vector<std::pair<std::int64_t, bool>>{
             {t0 + 14'999'999, true}, {t0 + 15'000'000, false}}) {
        fresh_engine();
        RoomClient& a = add_client(t0);
        RoomClient& b = add_client(t0);
        join(a, room, t0);
        join(b, room, t0);
        // a stays alive; b says nothing more.
        PacketBytes keepalive;
        ASSERT_TRUE(a.session.seal(OuterType::Keepalive, {}, keepalive));
        send(a.addr, keepalive.span(), t);
        std::vector<OutgoingPacket> out;
        engine->tick(t, out);
        EXPECT_EQ(engine->find_room(room)->pending_joins.contains(b.cid()), still_pending);
        // Expiry has to clear both sides: the room's list of waiting joiners and the room named in
        // the session.
        EXPECT_EQ(engine->find_session(b.cid())->room_id.has_value(), still_pending);
    }
}

TEST_F(Rooms, ProfileUpdateReachesTheOtherMembersUnchanged) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    RoomClient& c = add_client(t0);
    std::vector<RosterEntry> roster = form(a, {&b});
    join(c, room, t0);   // pending only

    ProfileUpdate p;
    p.room_id = room;
    // Every field gets a different value, so one that was dropped or swapped on the way would show
    // in the comparison below.
    p.field_a = 1;
    p.field_b = 2;
    p.field_c = 3;
    p.field_d.fill(4);
    p.payload.assign(256, 5);
    p.tail.fill(6);
    const auto out = control(a, p, t0 + second);
    EXPECT_EQ(inbox(b, out, t0).all<ProfileUpdate>(), std::vector<ProfileUpdate>{p});
    EXPECT_TRUE(inbox(a, out, t0).messages.empty());
    EXPECT_TRUE(inbox(c, out, t0).messages.empty());

    const std::uint64_t rejected = engine->rejected_packets();
    // A waiting joiner may not speak to the room. Its update is dropped without a trace in the
    // rejected count, unlike a refused commit.
    EXPECT_TRUE(control(c, p, t0 + second).empty());
    EXPECT_EQ(engine->rejected_packets(), rejected);
}

// Everything goes over b's session and must produce no output. What differs is the count:
// well-formed messages that just the server sends, and a leave for an unknown room, are ignored
// uncounted, while malformed or wrongly proved ones are counted.
TEST_F(Rooms, ControlReceivePathCountsFailuresButNotServerOnlyTypes) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    join(a, room, t0);
    JoinRequest other_room = join_of(b, room);
    other_room.room_id[0] ^= 1;   // the proof was made for `room`
    JoinRequest foreign_key = join_of(b, room);
    foreign_key.noise_key = a.noise_key();
    // Signed again with b's own key, so the proof holds and the request fails because the noise
    // key is not the one of the session it came over.
    sign_join_request(foreign_key, b.sign_seed);

    struct Row {
        const char* name;
        std::vector<std::uint8_t> plaintext;
        bool counted;
    };
    auto enc = [](const ControlMessage& m) { return *encode_control(m); };
    const std::vector<Row> rows = {
        {"room state", enc(RoomState{room, 1, 0, 1, {}, false, 0, 0}), false},
        {"floor granted", enc(FloorGranted{room, 1, 1, 1}), false},
        {"epoch notice", enc(EpochConflictNotice{room, 3}), false},
        {"empty", {}, true},
        {"unknown type 6", {6, 1, 2}, true},
        {"fragment of total 1", {0xFE, 0, 0, 0, 1, 0, 1, 9}, true},
        {"join with the proof of another room", enc(other_room), true},
        {"join with another session's noise key", enc(foreign_key), true},
        {"commit for no room", enc(commit_of(b, room_named(0x99), {b.entry(1, true)})), true},
        {"leave for no room", enc(LeaveRoom{room_named(0x98)}), false},
    };
    for (const Row& row : rows) {
        const std::uint64_t rejected = engine->rejected_packets();
        const auto out = send_transport(b.session, OuterType::Control, row.plaintext, b.addr, t0);
        EXPECT_TRUE(out.empty()) << row.name;
        EXPECT_EQ(engine->rejected_packets(), rejected + (row.counted ? 1 : 0)) << row.name;
    }
    // None of the refused joins may have left `b` behind, neither as a member nor as a waiting
    // joiner.
    EXPECT_EQ(member_cids(room), std::vector<std::uint32_t>{a.cid()});
    EXPECT_FALSE(engine->find_session(b.cid())->room_id);
}

TEST_F(Rooms, LargestCommitCrossesInThirtyThreeFragmentsToEveryMember) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    join(a, room, t0);
    join(b, room, t0);
    const Commit big = largest_commit(a, b);
    // Makes sure the commit really reaches the size limit; a smaller one might take fewer
    // fragments and the count of 33 would mean nothing.
    ASSERT_EQ(encode_control(big)->size(), max_commit_len);

    const auto out = control(a, big, t0);
    for (RoomClient* x : {&a, &b}) {
        const Inbox in = inbox(*x, out, t0);
        EXPECT_EQ(in.control_packets, 33u);
        EXPECT_EQ(in.all<Commit>(), std::vector<Commit>{big});
    }
    // The roster names 128 keys, but just two of them have a session in this room, and members are
    // counted by session.
    EXPECT_EQ(member_cids(room).size(), 2u);
    EXPECT_EQ(engine->find_room(room)->revoked.size(), max_revoked_keys);
}

TEST_F(Rooms, SessionsHoldingPartialMessagesGiveWayWhenTheSharedStoreIsFull) {
    options.max_reassembly_bytes = 0;   // the smallest store: one session's four largest messages
    // The engine must be made again for the changed store size to take effect.
    make_engine();
    RoomClient& flooder = add_client(t0);
    // Four messages one fragment short of complete fill 140 of the 144 slots.
    for (std::uint32_t id = 1; id <= 4; ++id) {
        std::vector<std::uint8_t> payload(max_control_len, static_cast<std::uint8_t>(id));
        payload[0] = static_cast<std::uint8_t>(ControlType::Commit);
        auto parts = fragment_control(1000 + id, payload);
        ASSERT_TRUE(parts);
        // Without its last fragment a message can never be completed, so its other 35 stay in the
        // store until they are evicted or expire.
        parts->pop_back();
        for (const auto& p : *parts) (void)send_transport(flooder.session, OuterType::Control, p, flooder.addr, t0);
    }
    EXPECT_EQ(engine->find_session(flooder.cid())->control.reassembly().partial_count(), 4u);

    // An honest 33-fragment commit still crosses; the flooder's oldest partial made way for it.
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    join(a, room, t0);
    join(b, room, t0);
    const std::uint64_t rejected = engine->rejected_packets();
    const Commit big = largest_commit(a, b);
    // The commit needs 33 slots and 4 are free. Evicting one partial of 35 fragments makes 39, so
    // a single eviction is enough and the flooder keeps three partials.
    EXPECT_EQ(inbox(b, control(a, big, t0 + 1), t0 + 1).all<Commit>(), std::vector<Commit>{big});
    EXPECT_EQ(engine->counters().reassembly_evictions, 1u);
    // The eviction adds one to the rejected count too, although the commit itself was accepted.
    EXPECT_EQ(engine->rejected_packets(), rejected + 1);
    EXPECT_EQ(engine->find_session(flooder.cid())->control.reassembly().partial_count(), 3u);

    // The flooder goes quiet; its partials go at the first sweep 10 s after they began.
    std::vector<OutgoingPacket> out;
    engine->tick(t0 + partial_lifetime_us - 1, out);
    EXPECT_EQ(engine->find_session(flooder.cid())->control.reassembly().partial_count(), 3u);
    // Sweeps run at intervals, so the second tick allows a quarter second beyond the lifetime for
    // one to fall due.
    engine->tick(t0 + partial_lifetime_us + 250'000, out);
    EXPECT_EQ(engine->find_session(flooder.cid())->control.reassembly().partial_count(), 0u);
}

// When a member connects again with the same keys, the new session takes over the old one's place
// in the room. No commit or room state is sent, the epoch stays, and the old session id is
// reported as closed.
TEST_F(Rooms, MemberGhostIsReplacedWithoutTheRoomNoticing) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    std::vector<RosterEntry> roster = form(a, {&b});
    const std::uint32_t old_cid = a.cid();
    const std::uint64_t ip_count = engine->per_ip_count(a.addr.ip);

    a.session = connect(a.client, a.addr, t0 + second);   // the same client, a new session
    PacketBytes keepalive;
    ASSERT_TRUE(a.session.seal(OuterType::Keepalive, {}, keepalive));
    const auto out = send(a.addr, keepalive.span(), t0 + second);
    ASSERT_EQ(out.size(), 1u);   // the keepalive answer, nothing to the room
    EXPECT_EQ(out[0].cid, a.cid());
    // member_cids follows the map's key order, and the new id may sort on either side of b's,
    // hence min and max.
    EXPECT_EQ(member_cids(room), (std::vector<std::uint32_t>{std::min(a.cid(), b.cid()), std::max(a.cid(), b.cid())}));
    EXPECT_EQ(engine->find_session(old_cid), nullptr);
    EXPECT_EQ(engine->find_session(a.cid())->room_id, room);
    EXPECT_EQ(engine->find_room(room)->members.at(a.cid()), a.signing_key);
    EXPECT_EQ(engine->take_closed_cids(), std::vector<std::uint32_t>{old_cid});
    // One session was added and one removed at this address. If the old one were still counted,
    // each reconnect would use up more of the per-address limit.
    EXPECT_EQ(engine->per_ip_count(a.addr.ip), ip_count);

    // The new session acts as the member: its commit is accepted.
    const auto next = control(a, commit_of(a, room, roster), t0 + 3 * second);
    EXPECT_EQ(inbox(b, next, t0).all<Commit>().size(), 1u);
}

// Unlike a member's place, a waiting join is not handed over: the new session is in no room and
// the client has to join again.
TEST_F(Rooms, PendingGhostLeavesTheRoom) {
    RoomClient& a = add_client(t0);
    RoomClient& b = add_client(t0);
    join(a, room, t0);
    join(b, room, t0);
    const std::uint32_t old_cid = b.cid();
    b.session = connect(b.client, b.addr, t0 + second);
    PacketBytes keepalive;
    ASSERT_TRUE(b.session.seal(OuterType::Keepalive, {}, keepalive));
    send(b.addr, keepalive.span(), t0 + second);
    EXPECT_FALSE(engine->find_room(room)->pending_joins.contains(old_cid));
    EXPECT_FALSE(engine->find_session(b.cid())->room_id);
}

class RoomLimits : public Rooms {
protected:
    // The options must be set before the base SetUp, which makes the engine from them.
    void SetUp() override {
        options.cookie_threshold = 1'000'000;   // thousands of handshakes without cookies
        options.handshake_load_threshold = 0;   // all in the same second
        Rooms::SetUp();
    }
};

TEST_F(Rooms, JoinOverTheRoomLimitIsLimitedAndNamesItsSession) {
    // What the TLS fallback refreshes a connection by: the join was authentic, only its content
    // hit a limit.
    options.max_rooms = 1;
    make_engine();
    RoomClient& first = add_client(t0);
    ASSERT_EQ(inbox(first, join(first, room_named(1), t0), t0).all<RoomState>().size(), 1u);
    for (const bool via_tcp : {false, true}) {
        RoomClient& late = add_client(t0, std::nullopt, via_tcp);
        // Sealed by hand instead of through join(), because the test needs the verdict of
        // handle_packet and not just the packets sent. One packet must hold the whole request,
        // since just the first is handed over.
        const auto packets = late.channel.seal(late.session, join_of(late, room_named(2)));
        ASSERT_TRUE(packets);
        ASSERT_EQ(packets->size(), 1u);
        const std::uint64_t drops = engine->counters().limit_drops;
        const std::uint64_t rejected = engine->counters().rejected_packets;
        std::vector<OutgoingPacket> out;
        const PacketVerdict v = engine->handle_packet(late.addr, via_tcp, packets->front().span(), t0, out);
        EXPECT_EQ(v.outcome, PacketOutcome::limited) << via_tcp;
        EXPECT_EQ(v.cid, late.cid()) << via_tcp;
        EXPECT_TRUE(out.empty()) << via_tcp;
        EXPECT_EQ(engine->counters().limit_drops, drops + 1) << via_tcp;
        EXPECT_EQ(engine->counters().rejected_packets, rejected) << via_tcp;
    }
}

TEST_F(RoomLimits, TwoThousandRoomsAtMost) {
    // These clients have to come from different networks, or the limit of eight rooms per network
    // would stop the loop long before 2000.
    for (std::uint32_t i = 0; i < options.max_rooms; ++i) {
        RoomClient& c = add_client(t0);
        RoomId id{};
        store_be32(id.data(), i);
        ASSERT_EQ(inbox(c, join(c, id, t0), t0).all<RoomState>().size(), 1u) << i;
    }
    EXPECT_EQ(engine->room_count(), 2000u);
    RoomClient& late = add_client(t0);
    const std::uint64_t drops = engine->counters().limit_drops;
    EXPECT_TRUE(join(late, room, t0).empty());
    EXPECT_EQ(engine->counters().limit_drops, drops + 1);
    // An existing room still takes joiners.
    RoomId first{};
    // The all-zero id is the room made in the first round, where i was 0.
    EXPECT_EQ(inbox(late, join(late, first, t0), t0).all<RoomState>().size(), 1u);
}

TEST_F(RoomLimits, OneNetworkCreatesEightRoomsAtMostAndJoinsAnyRoom) {
    // Eight rooms from eight addresses of one /64; the ninth address of it may not make one.
    for (std::uint16_t i = 0; i < 8; ++i) {
        RoomClient& c = add_client(t0, in_network(1, i + 1));
        ASSERT_EQ(inbox(c, join(c, room_named(static_cast<std::uint8_t>(0x40 + i)), t0), t0).all<RoomState>().size(),
                  1u) << i;
    }
    RoomClient& ninth = add_client(t0, in_network(1, 0x999));
    const std::uint64_t drops = engine->counters().limit_drops;
    EXPECT_TRUE(join(ninth, room_named(0x50), t0).empty());
    EXPECT_EQ(engine->counters().limit_drops, drops + 1);
    EXPECT_EQ(engine->find_room(room_named(0x50)), nullptr);

    // Another network creates; the ninth still joins a room that exists.
    RoomClient& elsewhere = add_client(t0, in_network(2, 1));
    EXPECT_EQ(inbox(elsewhere, join(elsewhere, room_named(0x51), t0), t0).all<RoomState>().size(), 1u);
    // The limit is on making rooms: the address refused a moment ago may join a room that another
    // network made.
    EXPECT_EQ(inbox(ninth, join(ninth, room_named(0x51), t0), t0).all<RoomState>().size(), 1u);

    // A room that is gone no longer counts against its creator's network.
    RoomClient& first = *clients.front();
    control(first, LeaveRoom{room_named(0x40)}, t0);
    ASSERT_EQ(engine->find_room(room_named(0x40)), nullptr);
    RoomClient& again = add_client(t0, in_network(1, 0x777));
    EXPECT_EQ(inbox(again, join(again, room_named(0x52), t0), t0).all<RoomState>().size(), 1u);
}

TEST_F(RoomLimits, WaitingJoinersAndSessionsCountPerNetwork) {
    RoomClient& owner = add_client(t0);
    join(owner, room, t0);
    for (std::uint16_t i = 0; i < 5; ++i) {
        RoomClient& c = add_client(t0, in_network(3, i + 1));   // five addresses, one /64
        // The fifth address is refused because the waiting places are counted for the whole /64,
        // not for each address in it.
        EXPECT_EQ(inbox(c, join(c, room, t0), t0).all<RoomState>().size(), i < 4 ? 1u : 0u) << i;
    }
    EXPECT_EQ(engine->find_room(room)->pending_joins.size(), 4u);
    // Host 0xFFFF never connected; it reports five because the session count is kept for its /64
    // too.
    EXPECT_EQ(engine->per_ip_count(in_network(3, 0xFFFF).ip), 5u);
    EXPECT_EQ(engine->per_ip_count(in_network(4, 1).ip), 0u);
}

TEST_F(RoomLimits, OneHundredTwentyEightMembersSixteenPendingFourPerAddress) {
    RoomClient& admin = add_client(t0);
    join(admin, room, t0);
    std::vector<RosterEntry> roster = {admin.entry(1, true)};
    while (roster.size() < max_room_members) {
        std::vector<RoomClient*> batch;
        // A room holds 16 waiting joiners, so members are admitted in batches of at most that
        // many. Starting from the admin, seven batches of 16 make 113 and a last one of 15 makes
        // 128.
        for (std::size_t i = 0; i < 16 && roster.size() + batch.size() < max_room_members; ++i) {
            batch.push_back(&add_client(t0));
        }
        admit(admin, room, batch, roster, t0);
    }
    ASSERT_EQ(member_cids(room).size(), 128u);
    RoomClient& extra = add_client(t0);
    const std::uint64_t rejected = engine->rejected_packets();
    EXPECT_TRUE(join(extra, room, t0).empty());   // silent, uncounted
    EXPECT_EQ(engine->rejected_packets(), rejected);
    EXPECT_FALSE(engine->find_session(extra.cid())->room_id);

    // Sixteen waiting joiners fill a room; four from one address fill that address's share.
    const RoomId other = room_named(0x31);
    RoomClient& owner = add_client(t0);
    join(owner, other, t0);
    const SocketAddress shared = udp_addr(192, 0, 2, 9, 1000);
    for (int i = 0; i < 5; ++i) {
        SocketAddress from = shared;
        from.port = static_cast<std::uint16_t>(1000 + i);
        RoomClient& c = add_client(t0, from);
        // The ports differ but the address is the same, so the fifth joiner finds the address's
        // four places taken although the room has twelve left.
        EXPECT_EQ(inbox(c, join(c, other, t0), t0).all<RoomState>().size(), i < 4 ? 1u : 0u) << i;
    }
    // Twelve more from other addresses bring the four waiting to sixteen, so the next one is
    // refused by the room's limit and not by its address's.
    for (int i = 4; i < 16; ++i) join(add_client(t0), other, t0);
    EXPECT_EQ(engine->find_room(other)->pending_joins.size(), 16u);
    RoomClient& seventeenth = add_client(t0);
    EXPECT_TRUE(join(seventeenth, other, t0).empty());
}

}  // namespace
}  // namespace mirantel::test
