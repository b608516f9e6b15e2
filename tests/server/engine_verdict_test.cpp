// The verdict of handle_packet: what the TCP transport binds, refreshes and closes by.
#include "tests/server/engine_fixture.h"

namespace mirantel::test {
namespace {

// Microseconds. Each test sends a packet and then reads last_verdict, which holds the outcome of
// the latest packet only, so the check has to follow its send directly.
constexpr std::int64_t sec = 1'000'000;

class EngineVerdictTest : public EngineFixture {
protected:
    // `what` only labels the failure message. Outcome and cause are checked together, because the
    // cause is what tells one refusal from another.
    void expect_rejected(ProtocolErrorKind cause, const char* what) {
        EXPECT_EQ(last_verdict.outcome, PacketOutcome::rejected) << what;
        EXPECT_EQ(last_verdict.cause, cause) << what;
    }
};

TEST_F(EngineVerdictTest, AdmissionNamesTheNewSessionAndItsPacketsAreAccepted) {
    TestClient c(1, server_public);
    const auto from = udp_addr(192, 0, 2, 1, 1000);
    ClientSession session = connect(c, from, sec, /*via_tcp=*/true);
    // connect() sends a single init, so its verdict is still the latest one here.
    ASSERT_EQ(last_verdict.outcome, PacketOutcome::session_created);
    EXPECT_EQ(last_verdict.cid, session.cid);

    (void)send_transport(session, OuterType::Keepalive, {}, from, 2 * sec, true);
    EXPECT_EQ(last_verdict.outcome, PacketOutcome::accepted);
    EXPECT_EQ(last_verdict.cid, session.cid);
}

TEST_F(EngineVerdictTest, TransportRefusalsKeepReplayAndBadTagApart) {
    TestClient c(1, server_public);
    const auto from = udp_addr(192, 0, 2, 1, 1000);
    ClientSession session = connect(c, from, sec);
    PacketBytes pkt;
    ASSERT_TRUE(session.seal(OuterType::Keepalive, {}, pkt));
    (void)send(from, pkt.span(), 2 * sec);
    ASSERT_EQ(last_verdict.outcome, PacketOutcome::accepted);

    (void)send(from, pkt.span(), 2 * sec);
    expect_rejected(ProtocolErrorKind::ReplayDetected, "same packet again");

    PacketBytes fresh;
    ASSERT_TRUE(session.seal(OuterType::Keepalive, {}, fresh));
    // The damaged copy has the same counter as `fresh` and is sent first. If a packet with a bad
    // tag were marked as seen, the genuine one would then be refused as a replay.
    std::vector<std::uint8_t> tampered(fresh.span().begin(), fresh.span().end());
    tampered.back() ^= 1;
    (void)send(from, tampered, 2 * sec);
    expect_rejected(ProtocolErrorKind::AuthFailed, "bad tag");
    (void)send(from, fresh.span(), 2 * sec);
    EXPECT_EQ(last_verdict.outcome, PacketOutcome::accepted) << "a bad tag leaves the window as it was";

    // The cause is the same as for a bad tag, so the verdict does not reveal whether a session
    // exists.
    tampered[2] ^= 0x55;   // another cid: no such session
    (void)send(from, tampered, 2 * sec);
    expect_rejected(ProtocolErrorKind::AuthFailed, "unknown cid");

    (void)send(from, std::span(tampered).first(5), 2 * sec);
    expect_rejected(ProtocolErrorKind::InvalidWire, "shorter than a header");
    (void)send(from, {}, 2 * sec);
    expect_rejected(ProtocolErrorKind::InvalidWire, "empty");
}

TEST_F(EngineVerdictTest, RefusedContentOfAnAuthenticPacketIsRejected) {
    TestClient c(1, server_public);
    const auto from = udp_addr(192, 0, 2, 1, 1000);
    ClientSession session = connect(c, from, sec);
    const std::uint8_t garbage[] = {0xFF, 0xFF, 0xFF};
    // Taken after the handshake, so the difference covers the garbage alone. The packet is sealed
    // correctly and passes authentication; only decoding its content fails.
    const auto before = engine->counters().rejected_packets;
    (void)send_transport(session, OuterType::Control, garbage, from, 2 * sec);
    ASSERT_EQ(engine->counters().rejected_packets, before + 1);
    expect_rejected(ProtocolErrorKind::InvalidWire, "undecodable control message");
}

TEST_F(EngineVerdictTest, HandshakeRefusalsSayWhy) {
    TestClient c(1, server_public);
    const auto from = udp_addr(192, 0, 2, 1, 1000);
    // The bytes are kept so that the identical init can be sent twice. The second time it comes
    // from another address and is still recognised as a replay.
    const InitBytes init = c.init();
    (void)send(from, init, sec);
    ASSERT_EQ(last_verdict.outcome, PacketOutcome::session_created);
    (void)send(udp_addr(192, 0, 2, 9, 9), init, sec);
    expect_rejected(ProtocolErrorKind::ReplayDetected, "the same init from elsewhere");

    // A new init, so that the flipped bit in MAC1 is the only thing wrong with it. Cut by one byte
    // it is reported as InvalidWire although MAC1 is still bad, so the length is checked first.
    InitBytes bad_mac = c.init();
    bad_mac[init_mac1_off] ^= 1;
    (void)send(from, bad_mac, sec);
    expect_rejected(ProtocolErrorKind::AuthFailed, "bad MAC1");
    (void)send(from, std::span(bad_mac).first(init_len - 1), sec);
    expect_rejected(ProtocolErrorKind::InvalidWire, "short init");
}

TEST_F(EngineVerdictTest, CookieDemandAndFullTableAreNotRefusals) {
    options.always_cookie = true;
    options.max_clients = 1;
    // SetUp has already built an engine with the old options; this one replaces it and takes up
    // the new ones.
    make_engine();
    TestClient a(1, server_public), b(2, server_public);
    (void)send(udp_addr(192, 0, 2, 1, 1000), a.init(), sec);
    EXPECT_EQ(last_verdict.outcome, PacketOutcome::cookie_sent);
    // A takes the only slot. B then also comes over TCP, so that it meets the full table and not a
    // cookie demand.
    connect(a, udp_addr(192, 0, 2, 1, 1000), sec, /*via_tcp=*/true);   // TCP needs no cookie
    ASSERT_EQ(last_verdict.outcome, PacketOutcome::session_created);
    (void)send(udp_addr(192, 0, 2, 2, 1000), b.init(), sec, true);
    EXPECT_EQ(last_verdict.outcome, PacketOutcome::limited);
}

}  // namespace
}  // namespace mirantel::test
