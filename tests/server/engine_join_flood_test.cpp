// Joins under a flood, through the engine at chosen instants: 64 sessions ask to join one room
// about 7,000 times a second while an honest client from a fresh address asks as its client
// does; the honest request reaches the committer, and the joiner is admitted, within 5 s. What
// the limits did is in the join counts: requests refused at a room's limits, held back by its
// forwarding rate, and proofs checked only once per distinct request.
#include <vector>

#include "server/rooms.h"
#include "tests/server/room_fixture.h"

namespace mirantel::test {
namespace {

constexpr std::int64_t t0 = 1000 * second;
constexpr std::int64_t ms = 1000;

class JoinFlood : public RoomFixture {
protected:
    const RoomId room = room_named(0x29);

    bool forwarded_to(RoomClient& committer, const std::vector<OutgoingPacket>& out, const RoomClient& joiner,
                      std::int64_t now, std::size_t& forwards) {
        bool found = false;
        for (const JoinRequest& j : inbox(committer, out, now).all<JoinRequest>()) {
            ++forwards;
            if (j.signing_key == joiner.signing_key) found = true;
        }
        return found;
    }
};

TEST_F(JoinFlood, HonestJoinerIsAdmittedWithinFiveSecondsWhileSixtyFourSessionsFlood) {
    struct Layout {
        const char* name;
        SocketAddress (*address)(int i);
    };
    const Layout layouts[] = {
        {"two IPv4 addresses, 32 sessions each",
         [](int i) { return udp_addr(192, 0, 2, static_cast<std::uint8_t>(1 + i % 2), static_cast<std::uint16_t>(20000 + i)); }},
        {"sixteen IPv6 /64 networks, 4 addresses each",
         [](int i) { return in_network(static_cast<std::uint8_t>(i % 16), static_cast<std::uint16_t>(1 + i / 16)); }},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        clients.clear();
        make_engine();
        RoomClient& committer = add_client(t0);
        join(committer, room, t0);
        std::vector<RoomClient*> flood;
        for (int i = 0; i < 64; ++i) flood.push_back(&add_client(t0, layout.address(i)));
        std::vector<JoinRequest> flood_requests;
        for (RoomClient* c : flood) flood_requests.push_back(join_of(*c, room));
        RoomClient& honest = add_client(t0, udp_addr(203, 0, 113, 5, 50000));

        // Every 9 ms each flooding session asks once (7,111 requests a second); the committer
        // keeps its session alive with a keepalive a second; the honest client asks every 1.5 s
        // until a commit names it, as the client does.
        const std::int64_t start = t0 + second;
        std::int64_t honest_next = start + 1000 * ms;
        std::optional<std::int64_t> honest_first;
        std::optional<std::int64_t> forwarded_at;
        std::optional<std::int64_t> admitted_at;
        std::size_t forwards = 0;
        std::vector<RosterEntry> roster{committer.entry(1, true)};
        const std::int64_t end = start + 8 * second;
        for (std::int64_t t = start; t < end && !admitted_at; t += 9 * ms) {
            std::vector<OutgoingPacket> out;
            const auto keep = [&](std::vector<OutgoingPacket> more) {
                for (auto& p : more) out.push_back(std::move(p));
            };
            for (std::size_t i = 0; i < flood.size(); ++i) keep(control(*flood[i], flood_requests[i], t));
            if (t >= honest_next) {
                if (!honest_first) honest_first = t;
                keep(join(honest, room, t));
                honest_next = t + 1500 * ms;
            }
            if ((t - start) % (999 * ms) == 0) {
                keep(send_transport(committer.session, OuterType::Keepalive, {}, committer.addr, t));
            }
            std::vector<OutgoingPacket> ticked;
            engine->tick(t, ticked);
            keep(std::move(ticked));
            if (forwarded_to(committer, out, honest, t, forwards) && !forwarded_at) {
                forwarded_at = t;
                roster.push_back(honest.entry(2));
                const auto committed = control(committer, commit_of(committer, room, roster), t);
                if (!inbox(honest, committed, t).all<Commit>().empty()) admitted_at = t;
            }
        }
        ASSERT_TRUE(forwarded_at.has_value()) << "the honest request never reached the committer";
        EXPECT_LE(*forwarded_at - *honest_first, 5 * second);
        ASSERT_TRUE(admitted_at.has_value());
        EXPECT_LE(*admitted_at - *honest_first, 5 * second);
        const Room* r = engine->find_room(room);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->members.contains(honest.cid()));

        // The committer heard no more than the room's rate: a second's worth, then four a second.
        const std::int64_t ran = *admitted_at - start;
        EXPECT_LE(forwards, static_cast<std::size_t>(4 + 4 * ran / second + 1));
        const JoinCounts& counts = engine->join_counts();
        EXPECT_GT(counts.refused, 1000u) << "newcomers beyond the limits are turned away";
        EXPECT_EQ(counts.refused, counts.refused_early) << "and before their proofs are checked";
        EXPECT_GT(counts.held, 0u);
        EXPECT_LE(counts.proofs_checked, flood.size() + 2) << "a repeated request is not verified again";
    }
}

TEST_F(JoinFlood, ProofsAreCheckedOnceAndHopelessRequestsNotAtAll) {
    options.max_pending_joins_per_address = 2;
    make_engine();
    RoomClient& owner = add_client(t0);
    join(owner, room, t0);
    const SocketAddress shared = udp_addr(192, 0, 2, 44, 1000);
    std::vector<RoomClient*> same;
    for (std::uint16_t i = 0; i < 3; ++i) {
        SocketAddress from = shared;
        from.port = static_cast<std::uint16_t>(1000 + i);
        same.push_back(&add_client(t0, from));
    }
    const JoinCounts before = engine->join_counts();

    // The address's share is the setting's two; the same request again costs no verification.
    EXPECT_EQ(inbox(*same[0], join(*same[0], room, t0), t0).all<RoomState>().size(), 1u);
    EXPECT_EQ(inbox(*same[0], join(*same[0], room, t0 + 100 * ms), t0).all<RoomState>().size(), 1u);
    EXPECT_EQ(inbox(*same[1], join(*same[1], room, t0), t0).all<RoomState>().size(), 1u);
    EXPECT_EQ(engine->join_counts().proofs_checked, before.proofs_checked + 2);

    // A changed signature is a new request: checked, and refused as forged.
    JoinRequest forged = join_of(*same[0], room);
    forged.join_sig[5] ^= 1;
    const std::uint64_t rejected = engine->rejected_packets();
    EXPECT_TRUE(control(*same[0], forged, t0 + 200 * ms).empty());
    EXPECT_EQ(engine->rejected_packets(), rejected + 1);
    EXPECT_EQ(engine->join_counts().proofs_checked, before.proofs_checked + 3);

    // The third from that address would be turned away whatever it carries: no answer, no
    // verification, and a forged proof is not even noticed.
    JoinRequest third = join_of(*same[2], room);
    third.join_sig[0] ^= 1;
    EXPECT_TRUE(control(*same[2], third, t0 + 300 * ms).empty());
    EXPECT_EQ(engine->rejected_packets(), rejected + 1);
    EXPECT_EQ(engine->join_counts().proofs_checked, before.proofs_checked + 3);
    EXPECT_EQ(engine->join_counts().refused_early, before.refused_early + 1);
    EXPECT_FALSE(engine->find_session(same[2]->cid())->room_id);
}

TEST_F(JoinFlood, FullRoomMakesPlaceForAnotherNetworkOnceAWaitingJoinerHadItsTurn) {
    make_engine();
    RoomClient& owner = add_client(t0);
    join(owner, room, t0);
    // Sixteen waiting joiners from four addresses, four each, all forwarded by t0 + 3 s.
    std::vector<RoomClient*> waiting;
    for (int i = 0; i < 16; ++i) {
        RoomClient& c = add_client(t0, udp_addr(192, 0, 2, static_cast<std::uint8_t>(10 + i / 4),
                                                static_cast<std::uint16_t>(3000 + i)));
        join(c, room, t0);
        waiting.push_back(&c);
    }
    RoomClient& newcomer = add_client(t0, udp_addr(203, 0, 113, 9, 4000));
    for (std::int64_t t = t0; t <= t0 + 3 * second; t += 250 * ms) {
        std::vector<OutgoingPacket> out;
        engine->tick(t, out);
        if (t == t0 + 1500 * ms) {
            // Before any of them had its turn a newcomer from a fifth address is turned away.
            EXPECT_TRUE(join(newcomer, room, t).empty());
        }
    }
    EXPECT_EQ(engine->join_counts().replaced, 0u);
    const Room* r = engine->find_room(room);
    ASSERT_EQ(r->pending_joins.size(), 16u);
    for (const auto& [cid, join] : r->pending_joins) EXPECT_TRUE(join.forwarded_at.has_value());

    // After, it takes the place of one of them and is forwarded first.
    const std::int64_t t = t0 + 5 * second;
    const auto out = join(newcomer, room, t);
    EXPECT_EQ(inbox(newcomer, out, t).all<RoomState>().size(), 1u);
    const auto forwarded = inbox(owner, out, t).all<JoinRequest>();
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].signing_key, newcomer.signing_key);
    r = engine->find_room(room);
    EXPECT_EQ(r->pending_joins.size(), 16u);
    EXPECT_TRUE(r->pending_joins.contains(newcomer.cid()));
    EXPECT_EQ(engine->join_counts().replaced, 1u);
    std::size_t let_go = 0;
    for (RoomClient* c : waiting) {
        if (!engine->find_session(c->cid())->room_id) ++let_go;
    }
    EXPECT_EQ(let_go, 1u);
}

}  // namespace
}  // namespace mirantel::test
