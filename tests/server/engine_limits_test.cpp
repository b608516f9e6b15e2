// Admission limits: the table's capacity, the per-address limit and the session id sequence.
#include "tests/server/engine_fixture.h"

namespace mirantel::test {
namespace {

constexpr std::int64_t sec = 1'000'000;

class EngineLimitsTest : public EngineFixture {};

TEST_F(EngineLimitsTest, FullTableDropsBeforeMac1) {
    // A small table shows the refusal as well as a full-sized one. Filled over TCP (no cookies
    // needed), 32 sessions per address.
    options.max_clients = 40;
    make_engine();
    for (std::uint32_t i = 0; i < options.max_clients; ++i) {
        TestClient c(i, server_public);
        const auto from = udp_addr(10, static_cast<std::uint8_t>(i / 32 / 256), static_cast<std::uint8_t>(i / 32 % 256),
                                   1, static_cast<std::uint16_t>(1000 + i % 32));
        const auto out = send(from, c.init(), sec, /*via_tcp=*/true);
        ASSERT_EQ(out.size(), 1u) << i;
    }
    ASSERT_EQ(engine->session_count(), 40u);
    (void)events();

    // Any 159 bytes starting with 1, MAC1 garbage: the overload decision comes first.
    std::vector<std::uint8_t> junk(159, 0xEE);
    junk[0] = 1;
    const auto before = engine->counters();
    EXPECT_TRUE(send(udp_addr(203, 0, 113, 1, 1), junk, 2 * sec).empty());
    EXPECT_EQ(engine->counters().limit_drops, before.limit_drops + 1);
    EXPECT_EQ(engine->counters().rejected_packets, before.rejected_packets);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, diag::EventCode::OVERLOAD_DROP);
    EXPECT_EQ(ev[0].msg, "max_clients");
    EXPECT_EQ(ev[0].level, LogLevel::warn);
    EXPECT_EQ(ev[0].dom, diag::Domain::srv);
    EXPECT_EQ(ev[0].a, 40u);
    EXPECT_EQ(ev[0].b, 40u);

    // A wrong length is still judged first.
    EXPECT_TRUE(send(udp_addr(203, 0, 113, 1, 1), std::span(junk).first(158), 2 * sec).empty());
    EXPECT_EQ(engine->counters().rejected_packets, before.rejected_packets + 1);
}

TEST_F(EngineLimitsTest, PerIpLimitCountsAddressNotPort) {
    const IpAddress ip = IpAddress::v4(198, 51, 100, 7);
    for (std::uint32_t i = 0; i < 32; ++i) {
        TestClient c(i, server_public);
        SocketAddress from;
        from.ip = ip;
        from.port = static_cast<std::uint16_t>(3000 + i);
        connect(c, from, sec);
    }
    (void)events();
    TestClient extra(99, server_public);
    SocketAddress from;
    from.ip = ip;
    from.port = 9999;
    const auto before = engine->counters();
    EXPECT_TRUE(send(from, extra.init(), 2 * sec).empty());
    EXPECT_EQ(engine->counters().limit_drops, before.limit_drops + 1);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, diag::EventCode::PER_IP_LIMIT);
    EXPECT_EQ(ev[0].msg, "per_ip_limit");
    EXPECT_EQ(ev[0].a, 32u);
    EXPECT_EQ(ev[0].b, diag::addr_digest(logger, ip));

    // The IPv6 form of the address is a different key; another IPv4 address is unaffected.
    SocketAddress v6 = from;
    v6.ip.family = AddressFamily::ipv6;
    v6.ip.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7};
    const auto out = send(v6, extra.init(), 3 * sec);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes.size(), response_len);
}

TEST_F(EngineLimitsTest, SessionIdsWrapAndSkipZero) {
    make_engine(0xFFFFFFFFu);
    TestClient a(1, server_public), b(2, server_public);
    EXPECT_EQ(connect(a, udp_addr(192, 0, 2, 1, 1), sec).cid, 0xFFFFFFFFu);
    EXPECT_EQ(connect(b, udp_addr(192, 0, 2, 1, 2), sec).cid, 1u);

    make_engine(0u);   // a random start of 0 becomes 1
    TestClient c(3, server_public);
    EXPECT_EQ(connect(c, udp_addr(192, 0, 2, 1, 3), sec).cid, 1u);
}

TEST_F(EngineLimitsTest, FailedHandshakesConsumeSessionIds) {
    make_engine(0xFFFFFFFEu);
    TestClient a(1, server_public);
    const auto from = udp_addr(192, 0, 2, 1, 1);
    auto bad = a.init();
    bad[init_mac1_off] ^= 1;
    EXPECT_TRUE(send(from, bad, sec).empty());   // takes 0xFFFFFFFE
    EXPECT_EQ(connect(a, from, sec).cid, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace mirantel::test
