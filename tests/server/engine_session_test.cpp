// Sessions after admission: roaming, ghosts, idle eviction and the runtime's close calls.
#include "tests/server/engine_fixture.h"

namespace mirantel::test {
namespace {

// Times in this file are in microseconds, so 89'900'000 is 89.9 s and 250'000 is 250 ms.
constexpr std::int64_t sec = 1'000'000;

class EngineSessionTest : public EngineFixture {
protected:
    // Sends an empty Keepalive for `s` as if it came from `from`, and returns the engine's
    // answers. Passing an address other than the session's own is how the tests imitate roaming;
    // an empty result means the engine did not answer.
    std::vector<OutgoingPacket> keepalive(ClientSession& s, const SocketAddress& from, std::int64_t now,
                                          bool via_tcp = false) {
        return send_transport(s, OuterType::Keepalive, {}, from, now, via_tcp);
    }
    // Fills `ip` up to the per-address limit with sessions of other clients.
    void fill_ip(const IpAddress& ip, std::uint32_t first_seed) {
        // The clients differ in seed and port and share just the IP. The count comes out exact if
        // `ip` held no session before; otherwise the check below fails.
        for (std::uint32_t i = 0; i < options.per_ip_limit; ++i) {
            TestClient c(first_seed + i, server_public);
            SocketAddress a;
            a.ip = ip;
            a.port = static_cast<std::uint16_t>(20000 + i);
            // These sessions use TCP, yet they fill the same per-address count that a roaming UDP
            // session is checked against.
            connect(c, a, sec, /*via_tcp=*/true);
        }
        // A fatal assertion in a helper returns from the helper alone, so the calling test would
        // still run on after a failure here.
        ASSERT_EQ(engine->per_ip_count(ip), options.per_ip_limit);
    }
};

TEST_F(EngineSessionTest, SameIpNewPortMovesSilently) {
    TestClient client(1, server_public);
    const auto home = udp_addr(192, 0, 2, 1, 5000);
    auto s = connect(client, home, sec);
    (void)events();

    const auto moved = udp_addr(192, 0, 2, 1, 5001);
    // The same call moves the session and answers it, so the reply already goes to the new port.
    const auto out = keepalive(s, moved, 2 * sec);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].destination, moved);
    EXPECT_EQ(engine->find_session(s.cid)->peer, moved);
    EXPECT_EQ(engine->per_ip_count(home.ip), 1u);
    EXPECT_TRUE(events().empty());
}

TEST_F(EngineSessionTest, NewIpMovesTheCount) {
    TestClient client(1, server_public);
    const auto home = udp_addr(192, 0, 2, 1, 5000);
    auto s = connect(client, home, sec);
    (void)events();

    const auto away = udp_addr(198, 51, 100, 7, 6000);
    // The per-address count must follow the session: home goes from 1 to 0 and away from 0 to 1. A
    // count left behind would use up room at an address the client has left.
    const auto out = keepalive(s, away, 2 * sec);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].destination, away);
    EXPECT_EQ(engine->per_ip_count(home.ip), 0u);
    EXPECT_EQ(engine->per_ip_count(away.ip), 1u);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, diag::EventCode::UDP_ROAM_MIGRATE);
    EXPECT_EQ(ev[0].msg, "udp_roam");
    EXPECT_EQ(ev[0].level, LogLevel::info);
    EXPECT_EQ(ev[0].cid, s.cid);
    // The event carries digests instead of addresses, the old one in `a` and the new one in `b`.
    // The expected values come from the same logger.
    EXPECT_EQ(ev[0].a, diag::addr_digest(logger, home.ip));
    EXPECT_EQ(ev[0].b, diag::addr_digest(logger, away.ip));
}

TEST_F(EngineSessionTest, RoamToFullIpIsDroppedAndOldAddressKeepsWorking) {
    TestClient client(1, server_public);
    const auto home = udp_addr(192, 0, 2, 1, 5000);
    auto s = connect(client, home, sec);
    const auto crowded = udp_addr(198, 51, 100, 7, 6000);
    // Seeds start at 100 to stay clear of the roaming client's seed 1.
    fill_ip(crowded.ip, 100);
    (void)events();

    const auto before = engine->counters();
    EXPECT_TRUE(keepalive(s, crowded, 5 * sec).empty());
    // A roam refused for lack of room counts as a limit drop, not as a rejected packet.
    EXPECT_EQ(engine->counters().limit_drops, before.limit_drops + 1);
    EXPECT_EQ(engine->counters().rejected_packets, before.rejected_packets);
    const Session* session = engine->find_session(s.cid);
    EXPECT_EQ(session->peer, home);
    // The packet came at 5 s, but last_rx stays at the connect time, so a refused roam does not
    // count as hearing from the client.
    EXPECT_EQ(session->last_rx, sec);
    EXPECT_EQ(engine->per_ip_count(crowded.ip), options.per_ip_limit);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, diag::EventCode::PER_IP_LIMIT);
    EXPECT_EQ(ev[0].msg, "roam_ip_limit");
    EXPECT_EQ(ev[0].level, LogLevel::warn);
    EXPECT_EQ(ev[0].cid, s.cid);
    // Unlike in the roam event, `a` holds the limit here and `b` the digest of the refused
    // address.
    EXPECT_EQ(ev[0].a, options.per_ip_limit);
    EXPECT_EQ(ev[0].b, diag::addr_digest(logger, crowded.ip));

    const auto out = keepalive(s, home, 6 * sec);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].destination, home);
}

TEST_F(EngineSessionTest, CrossTransportPacketsDoNotMoveTheSession) {
    TestClient udp_client(1, server_public), tcp_client(2, server_public);
    const auto udp_home = udp_addr(192, 0, 2, 1, 5000);
    // udp_addr just builds an address; the via_tcp flag given to connect chooses the transport.
    const auto tcp_home = udp_addr(192, 0, 2, 2, 40000);
    auto u = connect(udp_client, udp_home, sec);
    auto t = connect(tcp_client, tcp_home, sec, /*via_tcp=*/true);

    const auto elsewhere = udp_addr(203, 0, 113, 3, 9);
    const auto a = keepalive(u, elsewhere, 2 * sec, /*via_tcp=*/true);
    const auto b = keepalive(t, elsewhere, 2 * sec, /*via_tcp=*/false);
    EXPECT_EQ(engine->find_session(u.cid)->peer, udp_home);
    EXPECT_EQ(engine->find_session(t.cid)->peer, tcp_home);
    // The foreign address is ignored, but the packet itself still counts as a sign of life.
    EXPECT_EQ(engine->find_session(t.cid)->last_rx, 2 * sec);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // Answers follow the session's own transport.
    EXPECT_FALSE(a[0].via_tcp);
    EXPECT_EQ(a[0].destination, udp_home);
    EXPECT_TRUE(b[0].via_tcp);
    EXPECT_EQ(b[0].destination, tcp_home);
}

TEST_F(EngineSessionTest, RepeatedHandshakeLeavesGhostUntilFirstPacket) {
    TestClient client(1, server_public);
    const auto home = udp_addr(192, 0, 2, 1, 5000);
    auto first = connect(client, home, sec);    // its response "was lost"
    // The second handshake does not replace the first session. Both exist, and both count against
    // the address, until the new one is used.
    auto second = connect(client, home, 2 * sec);
    ASSERT_NE(first.cid, second.cid);
    EXPECT_EQ(engine->session_count(), 2u);
    EXPECT_EQ(engine->per_ip_count(home.ip), 2u);

    // This client shows that the cleanup takes the ghost alone and not other sessions.
    TestClient bystander(2, server_public);
    auto other = connect(bystander, udp_addr(192, 0, 2, 9, 1), 2 * sec);

    ASSERT_EQ(keepalive(second, home, 3 * sec).size(), 1u);
    EXPECT_EQ(engine->find_session(first.cid), nullptr);
    EXPECT_NE(engine->find_session(second.cid), nullptr);
    EXPECT_NE(engine->find_session(other.cid), nullptr);
    EXPECT_EQ(engine->per_ip_count(home.ip), 1u);
    EXPECT_EQ(engine->take_closed_cids(), std::vector<std::uint32_t>{first.cid});
    // Taking the list empties it, so each closed cid is handed out once.
    EXPECT_TRUE(engine->take_closed_cids().empty());

    // Only the first packet checks: a later handshake's ghost stays until its own first packet.
    ASSERT_EQ(keepalive(second, home, 4 * sec).size(), 1u);
    EXPECT_TRUE(engine->take_closed_cids().empty());
}

struct IdleCase {
    const char* name;
    std::int64_t silent_for;
    bool survives;
};

TEST_F(EngineSessionTest, IdleEvictionAtNinetySeconds) {
    // The limit is inclusive: one microsecond short of 90 s survives, exactly 90 s does not.
    const std::vector<IdleCase> cases = {
        {"89.9 s", 89'900'000, true},
        {"89.999999 s", 89'999'999, true},
        {"90.0 s", 90'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine for each case keeps sessions and sweep times from carrying over.
        make_engine();
        TestClient client(1, server_public);
        // Starting at 7 s proves that silence is measured from the connect: the first case ticks
        // at 96.9 s and must still survive.
        const std::int64_t t0 = 7 * sec;
        auto s = connect(client, udp_addr(192, 0, 2, 1, 5000), t0);
        std::vector<OutgoingPacket> out;
        engine->tick(t0 + c.silent_for, out);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(engine->find_session(s.cid) != nullptr, c.survives);
        const auto closed = engine->take_closed_cids();
        EXPECT_EQ(closed.empty(), c.survives);
        if (!c.survives) {
            EXPECT_EQ(closed, std::vector<std::uint32_t>{s.cid});
            EXPECT_EQ(engine->per_ip_count(IpAddress::v4(192, 0, 2, 1)), 0u);
        }
    }
}

TEST_F(EngineSessionTest, SweepRunsEvery250MsAndPacketsKeepSessionsAlive) {
    TestClient quiet(1, server_public), chatty(2, server_public);
    auto q = connect(quiet, udp_addr(192, 0, 2, 1, 5000), 0);
    auto c = connect(chatty, udp_addr(192, 0, 2, 2, 5000), 0);
    std::vector<OutgoingPacket> out;
    engine->tick(89'900'000, out);                       // sweep: nobody is 90 s silent yet
    ASSERT_EQ(keepalive(c, udp_addr(192, 0, 2, 2, 5000), 89'950'000).size(), 1u);
    // `quiet` has been silent for 90.1 s by now, so the sweep interval alone keeps it.
    engine->tick(90'100'000, out);                       // 200 ms later: no sweep
    EXPECT_NE(engine->find_session(q.cid), nullptr);
    engine->tick(90'149'999, out);                       // 249.999 ms after the last sweep: still none
    EXPECT_NE(engine->find_session(q.cid), nullptr);
    engine->tick(90'150'000, out);                       // sweep
    EXPECT_EQ(engine->find_session(q.cid), nullptr);
    // Heard from at 89.95 s, `chatty` has been silent for just 0.2 s at this sweep.
    EXPECT_NE(engine->find_session(c.cid), nullptr);
    EXPECT_EQ(engine->take_closed_cids(), std::vector<std::uint32_t>{q.cid});
}

// However often a session was heard from since it came, it goes at the first sweep 90 s after
// its latest packet, never before; a session closed meanwhile is never named.
TEST_F(EngineSessionTest, IdleEvictionCountsFromTheLatestPacket) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> heard_at;   // keepalives after connecting at 0
    };
    // In the last case the deadline moves from 90 s to 140 s, then to 190 s plus one microsecond.
    const std::vector<Case> cases = {
        {"never heard from", {}},
        {"heard from once", {50 * sec}},
        {"heard from again after its first deadline", {50 * sec, 100 * sec + 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_engine();
        TestClient client(1, server_public), other(2, server_public);
        auto s = connect(client, udp_addr(192, 0, 2, 1, 5000), 0);
        auto o = connect(other, udp_addr(192, 0, 2, 2, 5000), 0);
        std::vector<OutgoingPacket> out;
        // This session's own deadline passes during the run, yet the final list must name `s`
        // alone.
        engine->close_session(o.cid, sec, out);
        const std::int64_t last = c.heard_at.empty() ? 0 : c.heard_at.back();
        std::optional<std::int64_t> gone_at;
        auto next_keepalive = c.heard_at.begin();
        // The loop runs to 91 s after the last packet, past the latest allowed eviction, so a
        // session that stays leaves gone_at empty and fails below.
        for (std::int64_t t = 2000; t < last + 91 * sec && !gone_at; t += 2000) {
            // A keepalive goes in before the first tick at or after its time, with its own
            // timestamp, so the engine sees time move forward: 100 s, 100.000001 s, 100.002 s.
            if (next_keepalive != c.heard_at.end() && *next_keepalive <= t) {
                ASSERT_EQ(keepalive(s, udp_addr(192, 0, 2, 1, 5000), *next_keepalive++).size(), 1u);
            }
            engine->tick(t, out);
            out.clear();
            if (engine->find_session(s.cid) == nullptr) gone_at = t;
        }
        ASSERT_TRUE(gone_at);
        EXPECT_GE(*gone_at - last, 90 * sec);
        // The 250 ms interval is exactly 125 steps of 2 ms. A step that does not divide it would
        // delay the sweeps and could break this bound.
        EXPECT_LT(*gone_at - last, 90 * sec + 250'000);
        EXPECT_EQ(engine->take_closed_cids(), std::vector<std::uint32_t>{s.cid});
    }
}

TEST_F(EngineSessionTest, CloseTcpPeerClosesOnlyThatConnectionsSessions) {
    TestClient a(1, server_public), b(2, server_public), c(3, server_public), d(4, server_public);
    const auto conn = udp_addr(192, 0, 2, 1, 40000);
    auto tcp_same = connect(a, conn, sec, true);
    auto tcp_again = connect(b, conn, sec, true);
    // Same IP and port as the closed connection, but over UDP: the transport must match as well as
    // the address.
    auto udp_same = connect(c, conn, sec, false);
    auto tcp_other_port = connect(d, udp_addr(192, 0, 2, 1, 40001), sec, true);
    ASSERT_EQ(engine->per_ip_count(conn.ip), 4u);

    std::vector<OutgoingPacket> out;
    engine->close_tcp_peer(conn, 2 * sec, out);
    EXPECT_EQ(engine->find_session(tcp_same.cid), nullptr);
    EXPECT_EQ(engine->find_session(tcp_again.cid), nullptr);
    EXPECT_NE(engine->find_session(udp_same.cid), nullptr);
    EXPECT_NE(engine->find_session(tcp_other_port.cid), nullptr);
    EXPECT_EQ(engine->per_ip_count(conn.ip), 2u);
    EXPECT_TRUE(engine->take_closed_cids().empty()) << "runtime-initiated closes are not reported back";

    engine->close_session(udp_same.cid, 2 * sec, out);
    engine->close_session(udp_same.cid, 2 * sec, out);   // unknown now: ignored
    engine->close_session(0xDEAD, 2 * sec, out);
    // The session on port 40001 is the one left; the repeated and unknown closes must not lower
    // the counts again.
    EXPECT_EQ(engine->session_count(), 1u);
    EXPECT_EQ(engine->per_ip_count(conn.ip), 1u);
    // `out` gathered the results of all the close calls, so none of them sent a packet.
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace mirantel::test
