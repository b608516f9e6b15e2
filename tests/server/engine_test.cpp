// The engine and the client library together: handshakes, Keepalive, cookies and the random
// source, all through handle_packet with chosen times.
#include "tests/server/engine_fixture.h"

#include "proto/control.h"
#include "proto/cookie.h"

namespace mirantel::test {
namespace {

// Times are in microseconds, and no test here waits for real time: each packet is handed to the
// engine with the instant it is supposed to arrive at.
constexpr std::int64_t sec = 1'000'000;

class EngineTest : public EngineFixture {};

TEST_F(EngineTest, HandshakeCreatesSessionAndAnswers) {
    TestClient client(1, server_public);
    const auto from = udp_addr(192, 0, 2, 1, 5000);
    const auto init = client.init();
    // One microsecond short of 4322 s, so the clock field must read 4321: the engine drops the
    // fraction and does not round.
    const std::int64_t now = 4'321 * sec + 999'999;
    const auto out = send(from, init, now);

    ASSERT_EQ(out.size(), 1u);
    const OutgoingPacket& response = out[0];
    ASSERT_EQ(response.bytes.size(), response_len);
    EXPECT_EQ(response.bytes[0], 2);
    EXPECT_EQ(response.bytes[1], 0);
    // The response carries no MAC2, so everything from that offset to the end must be zero. A
    // failure prints the offset of the offending byte.
    for (std::size_t i = response_mac2_off; i < response_len; ++i) EXPECT_EQ(response.bytes[i], 0) << i;
    EXPECT_EQ(response.destination, from);
    EXPECT_FALSE(response.via_tcp);
    ASSERT_TRUE(response.cid.has_value());

    auto session = client.hs.read_response(response.bytes.span());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->cid, *response.cid);
    EXPECT_EQ(session->protocol_version, 1u);
    EXPECT_EQ(session->server_clock_seconds, 4321u);

    const Session* s = engine->find_session(session->cid);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->static_key, client.public_key);
    EXPECT_EQ(s->peer, from);
    EXPECT_EQ(s->last_rx, now);
    EXPECT_FALSE(s->via_tcp);
    EXPECT_TRUE(s->ghost_check_pending);
    EXPECT_EQ(engine->session_count(), 1u);
    EXPECT_EQ(engine->per_ip_count(from.ip), 1u);
    EXPECT_EQ(engine->counters().handshakes_completed, 1u);

    // events() hands over what was logged since the last call and empties the list, so one
    // handshake must account for exactly one entry.
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, diag::EventCode::HS_OK);
    EXPECT_EQ(ev[0].msg, "udp_rlc");
    EXPECT_EQ(ev[0].level, LogLevel::info);
    EXPECT_EQ(ev[0].dom, diag::Domain::net);
    EXPECT_EQ(ev[0].cid, session->cid);
    EXPECT_EQ(ev[0].a, 1u);
    // The log entry carries a digest of the peer's address, computed with the same logger, in
    // place of the address itself.
    EXPECT_EQ(ev[0].b, diag::addr_digest(logger, from.ip));
}

TEST_F(EngineTest, KeepaliveIsAnsweredWithEmptyKeepalive) {
    TestClient client(1, server_public);
    const auto from = udp_addr(192, 0, 2, 1, 5000);
    auto session = connect(client, from, 10 * sec);

    // The reply is 26 bytes for payloads of 0, 1 and 300 bytes alike, so the engine neither echoes
    // the payload nor lets its length show in the answer.
    for (const std::size_t payload_len : {std::size_t{0}, std::size_t{1}, std::size_t{300}}) {
        const std::vector<std::uint8_t> payload(payload_len, 0x01);
        const auto out = send_transport(session, OuterType::Keepalive, payload, from, 11 * sec);
        ASSERT_EQ(out.size(), 1u) << payload_len;
        EXPECT_EQ(out[0].bytes.size(), 26u);
        EXPECT_EQ(out[0].cid, session.cid);
        EXPECT_EQ(out[0].destination, from);

        std::array<std::uint8_t, 0> plain{};
        const auto type = session.open(out[0].bytes.span(), plain);
        ASSERT_TRUE(type) << to_string(type.error());
        EXPECT_EQ(*type, OuterType::Keepalive);
    }
    // The session was created at 10 s, so reading 11 s here proves that the Keepalives moved
    // last_rx and not just the handshake.
    EXPECT_EQ(engine->find_session(session.cid)->last_rx, 11 * sec);
    EXPECT_EQ(engine->counters().rejected_packets, 0u);
}

TEST_F(EngineTest, OtherTypesRefreshTheSessionSilently) {
    TestClient client(1, server_public);
    const auto from = udp_addr(192, 0, 2, 1, 5000);
    auto session = connect(client, from, 10 * sec);
    std::int64_t now = 10 * sec;
    for (const OuterType type : {OuterType::Voice, OuterType::LinkFeedback, OuterType::Control,
                                 OuterType::HandshakeResponse, OuterType::CookieReply}) {
        // The clock moves on before each packet, giving the five types the instants 11 s to 15 s.
        // With a fixed instant, a type that failed to refresh last_rx would go unnoticed behind
        // the one before it.
        now += sec;
        // A Control packet carries a leave for no room: well formed, and nothing to do.
        const std::vector<std::uint8_t> payload =
            type == OuterType::Control ? *encode_control(LeaveRoom{}) : std::vector<std::uint8_t>{1, 2, 3};
        EXPECT_TRUE(send_transport(session, type, payload, from, now).empty());
        EXPECT_EQ(engine->find_session(session.cid)->last_rx, now);
    }
    EXPECT_EQ(engine->counters().rejected_packets, 0u);
}

TEST_F(EngineTest, TcpHandshakeIsAnsweredOnTheConnection) {
    TestClient client(1, server_public);
    const auto from = udp_addr(192, 0, 2, 1, 40000);
    const auto out = send(from, client.init(), sec, /*via_tcp=*/true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].via_tcp);
    auto session = client.hs.read_response(out[0].bytes.span());
    ASSERT_TRUE(session);
    EXPECT_TRUE(engine->find_session(session->cid)->via_tcp);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].msg, "tcp_tls");

    // The transport is stated again for each packet, and the answer has to leave by the same way
    // the Keepalive came in.
    const auto reply = send_transport(*session, OuterType::Keepalive, {}, from, 2 * sec, true);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_TRUE(reply[0].via_tcp);
}

TEST_F(EngineTest, ServerClockIsTruncatedTo32Bits) {
    TestClient client(1, server_public);
    // 2^32 + 5 seconds is 4294967301, which does not fit the 32-bit clock field. Keeping the low
    // 32 bits leaves 5. The product with `sec` is still far below the 64-bit limit.
    const std::int64_t now = (std::int64_t{1} << 32) * sec + 5 * sec;
    auto session = connect(client, udp_addr(192, 0, 2, 1, 1), now);
    EXPECT_EQ(session.server_clock_seconds, 5u);
}

// ---- cookies ----------------------------------------------------------------------------------

class EngineCookieTest : public EngineFixture {
protected:
    void SetUp() override {
        // The option has to be in place before the base SetUp prepares the engine. A test that
        // changes options later must call make_engine() again, as the verdict tests do.
        options.always_cookie = true;
        EngineFixture::SetUp();
    }

    // Sends an init and takes the CookieReply it must produce.
    void obtain_cookie(TestClient& client, const SocketAddress& from, std::int64_t now) {
        const auto init = client.init();
        const auto out = send(from, init, now);
        // ASSERT_* leaves only this helper, not the test that called it. On success client.hs
        // holds the cookie, and the next client.init() makes use of it. No other init may be made
        // in between, because the reply opens only for the latest one.
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].bytes.size(), cookie_reply_len);
        ASSERT_TRUE(client.hs.accept_cookie_reply(out[0].bytes.span()));
    }
};

TEST_F(EngineCookieTest, CookieRoundTrip) {
    TestClient client(1, server_public);
    const auto from = udp_addr(192, 0, 2, 1, 5000);
    const auto init = client.init();
    const auto out = send(from, init, 5 * sec);

    ASSERT_EQ(out.size(), 1u);
    const OutgoingPacket& reply = out[0];
    ASSERT_EQ(reply.bytes.size(), cookie_reply_len);
    EXPECT_EQ(reply.bytes[0], 3);
    EXPECT_FALSE(reply.cid.has_value());
    EXPECT_FALSE(reply.via_tcp);
    EXPECT_EQ(reply.destination, from);
    // Bytes 47 to 50 of the reply must repeat bytes 106 to 109 of the init; the end position 51 is
    // exclusive.
    EXPECT_TRUE(std::equal(reply.bytes.begin() + 47, reply.bytes.begin() + 51, init.begin() + 106));
    // Demanding a cookie is neither an admission nor a rejection: no session is stored, and only
    // the counter for cookie replies moves.
    EXPECT_EQ(engine->session_count(), 0u);
    EXPECT_EQ(engine->counters().cookie_replies_sent, 1u);
    EXPECT_EQ(engine->counters().rejected_packets, 0u);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, diag::EventCode::HS_COOKIE_SENT);
    EXPECT_EQ(ev[0].msg, "cookie_reply");
    EXPECT_EQ(ev[0].a, diag::addr_digest(logger, from.ip));

    ASSERT_TRUE(client.hs.accept_cookie_reply(reply.bytes.span()));
    // connect() sends a new init, now backed by the cookie. As this fixture always demands one
    // over UDP, getting a session at all shows that the cookie was accepted.
    auto session = connect(client, from, 6 * sec);
    EXPECT_NE(engine->find_session(session.cid), nullptr);
}

TEST_F(EngineCookieTest, ReplyOnlyOpensForItsOwnInit) {
    TestClient client(1, server_public);
    const auto from = udp_addr(192, 0, 2, 1, 5000);
    const auto out = send(from, client.init(), sec);
    ASSERT_EQ(out.size(), 1u);
    (void)client.init();   // a newer init: the reply is bound to the old MAC1
    EXPECT_FALSE(client.hs.accept_cookie_reply(out[0].bytes.span()));

    const auto fresh = send(from, client.init(), sec);
    ASSERT_EQ(fresh.size(), 1u);
    // The bit is flipped in a copy, so the genuine reply stays intact for the last check. That
    // check also shows that a failed attempt does not use up the client's pending init.
    PacketBytes bad(fresh[0].bytes.span());
    bad.resize(cookie_reply_len)[20] ^= 1;
    EXPECT_FALSE(client.hs.accept_cookie_reply(bad.span()));
    EXPECT_TRUE(client.hs.accept_cookie_reply(fresh[0].bytes.span()));
}

struct CookieCase {
    const char* name;
    // The cookie is always fetched from the home address at this instant; only the later use
    // varies.
    std::int64_t obtained_at;
    std::int64_t used_at;
    SocketAddress used_from;
    // True expects a handshake response, false a second cookie reply. A cookie that does not count
    // leads to a new demand, not to silence.
    bool accepted;
};

TEST_F(EngineCookieTest, CookieLifetimeAndAddressBinding) {
    const auto home = udp_addr(192, 0, 2, 1, 5000);
    // A cookie is good in the period it was made in and in the next one. With periods of 120 s,
    // 119.9 s lies in period 0, 239.9 s in period 1 and 240 s in period 2, so 0.1 s decides
    // between the second and third rows. The last two rows show that the cookie is bound to the IP
    // address but not to the port.
    const std::vector<CookieCase> cases = {
        {"same period", 10 * sec, 20 * sec, home, true},
        {"next period", 119'900'000, 239'900'000, home, true},
        {"two periods later", 119'900'000, 240'000'000, home, false},
        {"other address", 10 * sec, 20 * sec, udp_addr(192, 0, 2, 2, 5000), false},
        {"same address other port", 10 * sec, 20 * sec, udp_addr(192, 0, 2, 1, 6000), true},
    };
    std::uint32_t seed = 1;
    for (const auto& c : cases) {
        // All rows share one engine and their times jump backwards, so each gets a client with its
        // own seed and does not depend on the handshakes of earlier rows.
        TestClient client(seed++, server_public);
        obtain_cookie(client, home, c.obtained_at);
        const auto out = send(c.used_from, client.init(), c.used_at);
        ASSERT_EQ(out.size(), 1u) << c.name;
        // The two possible answers are told apart by their length alone.
        const bool got_session = out[0].bytes.size() == response_len;
        EXPECT_EQ(got_session, c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(out[0].bytes.size(), cookie_reply_len) << c.name;
        }
    }
}

TEST_F(EngineCookieTest, NoCookieOverTcp) {
    TestClient client(1, server_public);
    // The fixture demands cookies, yet a TCP init gets its response at once.
    const auto out = send(udp_addr(192, 0, 2, 1, 5000), client.init(), sec, /*via_tcp=*/true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes.size(), response_len);
}

TEST_F(EngineCookieTest, FailingRandomSuppressesTheReply) {
    TestClient client(1, server_public);
    random->fail = true;
    // A cookie reply needs random bytes. When the draw fails, the init is dropped quietly: no
    // packet, no counter and no log entry.
    EXPECT_TRUE(send(udp_addr(192, 0, 2, 1, 5000), client.init(), sec).empty());
    EXPECT_EQ(engine->counters().cookie_replies_sent, 0u);
    EXPECT_EQ(engine->counters().rejected_packets, 0u);
    EXPECT_TRUE(events().empty());
}

TEST_F(EngineTest, CookieDemandedFrom256Sessions) {
    // 255 sessions: no cookie yet; the 256th session is admitted without one.
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 256; ++i) {
        clients.push_back(std::make_unique<TestClient>(i, server_public));
        const auto from = udp_addr(10, 0, static_cast<std::uint8_t>(i / 16), static_cast<std::uint8_t>(i % 16), 1000);
        const auto out = send(from, clients.back()->init(), sec);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].bytes.size(), response_len) << i;
    }
    ASSERT_EQ(engine->session_count(), 256u);

    TestClient late(1000, server_public);
    const auto from = udp_addr(203, 0, 113, 9, 7000);
    // The engine compares the sessions it already has, so the demand starts with the 257th client.
    // The cookie then lets that client in although the count is still 256.
    const auto udp = send(from, late.init(), 2 * sec);
    ASSERT_EQ(udp.size(), 1u);
    ASSERT_EQ(udp[0].bytes.size(), cookie_reply_len);
    ASSERT_TRUE(late.hs.accept_cookie_reply(udp[0].bytes.span()));
    const auto with_cookie = send(from, late.init(), 3 * sec);
    ASSERT_EQ(with_cookie.size(), 1u);
    EXPECT_EQ(with_cookie[0].bytes.size(), response_len);

    TestClient tcp_client(1001, server_public);
    const auto tcp = send(udp_addr(203, 0, 113, 10, 7000), tcp_client.init(), 3 * sec, /*via_tcp=*/true);
    ASSERT_EQ(tcp.size(), 1u);
    EXPECT_EQ(tcp[0].bytes.size(), response_len);
}

// ---- the random source ---------------------------------------------------------------------------

TEST(EngineCreate, FailingRandomFailsCreation) {
    // This test has no fixture, so it has to initialise the crypto library itself before using the
    // engine.
    ASSERT_TRUE(crypto::crypto_init());
    ServerIdentity id;
    id.x25519_private = key_of(3);
    // Creation itself draws random bytes, so a source that fails at once yields an error instead
    // of an engine. The logger is null here.
    auto created = Engine::create(ServerOptions{}, id, nullptr, [](std::span<std::uint8_t>) { return false; });
    ASSERT_FALSE(created);
    EXPECT_EQ(to_string(created.error()), "CryptoFailure");
}

TEST_F(EngineTest, FailingEphemeralDrawMakesNoSession) {
    TestClient client(1, server_public);
    const auto init = client.init();
    random->fail = true;
    // The handshake needs a random ephemeral key. If that draw fails there must be no answer, no
    // session and no completed handshake left behind.
    EXPECT_TRUE(send(udp_addr(192, 0, 2, 1, 5000), init, sec).empty());
    EXPECT_EQ(engine->session_count(), 0u);
    EXPECT_EQ(engine->counters().handshakes_completed, 0u);

    // The client retries with a newer timestamp once the source works again.
    random->fail = false;
    connect(client, udp_addr(192, 0, 2, 1, 5000), 2 * sec);
    EXPECT_EQ(engine->session_count(), 1u);
}

TEST_F(EngineTest, WithoutLoggerNothingIsRaisedButCountersRun) {
    // A second engine beside the fixture's, built without a logger and with the system's random
    // source. Its own counters are read below, not those of `engine`.
    auto created = Engine::create(options, identity, nullptr, os_random_source());
    ASSERT_TRUE(created);
    std::vector<OutgoingPacket> out;
    const std::uint8_t junk[12] = {4, 0, 0, 0, 0, 9};
    (void)(*created)->handle_packet(udp_addr(192, 0, 2, 1, 1), false, junk, sec, out);
    EXPECT_EQ((*created)->counters().rejected_packets, 1u);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace mirantel::test
