// HandshakeInit floods: a byte-identical replay is refused before any Diffie-Hellman work, and
// while inits arrive beyond the load rate (and for a second after) they must carry a cookie.
#include "server/handshake_guard.h"
#include "tests/server/engine_fixture.h"

namespace mirantel::test {
namespace {

constexpr std::int64_t sec = 1'000'000;

class EngineGuardTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        options.handshake_load_threshold = 4;
        make_engine();
    }

    // Expects exactly one answer of `len` bytes.
    const OutgoingPacket& expect_answer(const std::vector<OutgoingPacket>& out, std::size_t len) {
        EXPECT_EQ(out.size(), 1u);
        static const OutgoingPacket none{};
        if (out.size() != 1) return none;
        EXPECT_EQ(out[0].bytes.size(), len);
        return out[0];
    }
};

TEST_F(EngineGuardTest, ReplayedInitIsRefusedBeforeDiffieHellman) {
    TestClient client(1, server_public);
    const auto home = udp_addr(192, 0, 2, 1, 5000);
    const InitBytes init = client.init();
    expect_answer(send(home, init, 10 * sec), response_len);
    (void)events();

    // Far more replays, from new addresses, than the load rate allows Diffie-Hellman work for.
    for (std::uint8_t i = 0; i < 20; ++i) {
        EXPECT_TRUE(send(udp_addr(203, 0, 113, i, 9), init, 10 * sec + i).empty()) << int(i);
    }
    EXPECT_EQ(engine->counters().rejected_packets, 20u);
    EXPECT_EQ(engine->counters().cookie_replies_sent, 0u);
    EXPECT_EQ(engine->session_count(), 1u);
    const auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].code, diag::EventCode::HS_REPLAY_DROP);
    EXPECT_EQ(ev[0].msg, "ts_replay");
    EXPECT_EQ(ev[0].level, LogLevel::warn);

    // None of them spent the load budget (4 a second): two more honest clients and the
    // client's own next init (new timestamp) are admitted without a cookie in the same second.
    for (std::uint32_t seed = 2; seed <= 3; ++seed) {
        TestClient other(seed, server_public);
        expect_answer(send(udp_addr(198, 51, 100, static_cast<std::uint8_t>(seed), 1), other.init(), 10 * sec + 50),
                      response_len);
    }
    EXPECT_EQ(engine->session_count(), 3u);
    connect(client, home, 10 * sec + 60);
    EXPECT_EQ(engine->session_count(), 4u);
}

TEST_F(EngineGuardTest, OnlyAdmittedInitsAreRemembered) {
    struct Case {
        const char* name;
        bool always_cookie;
        std::uint64_t timestamp_floor;
        std::size_t answer_len;   // to the first and the repeated send alike; 0 = silence
    };
    const Case cases[] = {
        {"answered with a cookie reply", true, 0, cookie_reply_len},
        {"refused below the timestamp floor", false, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.always_cookie = c.always_cookie;
        options.timestamp_floor = c.timestamp_floor;
        make_engine();
        TestClient client(1, server_public);
        const InitBytes init = client.init();
        for (int round = 0; round < 2; ++round) {
            const auto out = send(udp_addr(192, 0, 2, 1, 5000), init, sec + round);
            if (c.answer_len == 0) {
                EXPECT_TRUE(out.empty());
            } else {
                expect_answer(out, c.answer_len);
            }
        }
        const auto ev = events();
        for (const auto& e : ev) EXPECT_NE(e.msg, "ts_replay");
    }
}

TEST_F(EngineGuardTest, ReplayMemoryEndsWithTheTimestampWindow) {
    // The timestamp rule admits the same init again 600 s after it was accepted; so does the
    // replay memory.
    TestClient client(1, server_public);
    const auto home = udp_addr(192, 0, 2, 1, 5000);
    const InitBytes init = client.init();
    expect_answer(send(home, init, 10 * sec), response_len);
    EXPECT_TRUE(send(home, init, 10 * sec + 600 * sec - 1).empty());
    expect_answer(send(home, init, 10 * sec + 600 * sec), response_len);
}

TEST_F(EngineGuardTest, BurstAboveTheLoadRateDemandsCookies) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (std::uint32_t i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<TestClient>(i, server_public));
        connect(*clients.back(), udp_addr(10, 0, 0, static_cast<std::uint8_t>(i), 1000), 5 * sec);
    }
    TestClient late(100, server_public);
    const auto from = udp_addr(203, 0, 113, 9, 7000);
    const auto replies = send(from, late.init(), 5 * sec + 1);
    expect_answer(replies, cookie_reply_len);
    EXPECT_EQ(engine->counters().cookie_replies_sent, 1u);
    ASSERT_TRUE(late.hs.accept_cookie_reply(replies.at(0).bytes.span()));

    // With the cookie (MAC2) it gets in at once, still under load.
    connect(late, from, 5 * sec + 2);
    EXPECT_EQ(engine->session_count(), 5u);

    // Over TCP the address is proven: no cookie even under load.
    TestClient tcp(101, server_public);
    connect(tcp, udp_addr(203, 0, 113, 10, 7000), 5 * sec + 3, /*via_tcp=*/true);

    // A quarter of a second later the bucket has room for one again, but the rate was exceeded
    // less than a second ago: still cookies.
    TestClient next(102, server_public);
    expect_answer(send(udp_addr(203, 0, 113, 11, 1), next.init(), 5 * sec + sec / 4), cookie_reply_len);
    // A second after that last trip, with the bucket full again, four get in without one.
    for (std::uint32_t i = 0; i < 4; ++i) {
        TestClient c(200 + i, server_public);
        expect_answer(send(udp_addr(203, 0, 114, static_cast<std::uint8_t>(i), 1), c.init(), 6 * sec + sec / 4),
                      response_len);
    }
}

// A steady flood of inits without a cookie, far above the rate: not one of them reaches
// Diffie-Hellman (each gets a cookie reply), a client that answers its cookie still gets in
// at once, and a second after the flood ends a fresh client needs no cookie.
TEST_F(EngineGuardTest, FloodWithoutCookiesNeverReachesDiffieHellman) {
    std::vector<std::unique_ptr<TestClient>> flood;
    for (std::uint32_t i = 0; i < 40; ++i) flood.push_back(std::make_unique<TestClient>(1000 + i, server_public));
    TestClient honest(7, server_public);
    const auto honest_from = udp_addr(198, 51, 100, 7, 4000);
    std::int64_t now = 20 * sec;
    for (int round = 0; round < 10; ++round) {   // 40 fresh inits every 0.25 s: 160 a second
        for (std::size_t i = 0; i < flood.size(); ++i) {
            const auto from = udp_addr(203, 0, 113, static_cast<std::uint8_t>(i), 9000);
            const auto out = send(from, flood[i]->init(), now + static_cast<std::int64_t>(i));
            if (round == 0 && i < 4) continue;   // within the rate before the flood
            expect_answer(out, cookie_reply_len);
        }
        now += sec / 4;
    }
    EXPECT_EQ(engine->session_count(), 4u) << "only the four inits within the rate";

    const auto reply = send(honest_from, honest.init(), now);
    expect_answer(reply, cookie_reply_len);
    ASSERT_TRUE(honest.hs.accept_cookie_reply(reply.at(0).bytes.span()));
    connect(honest, honest_from, now + 1);
    EXPECT_EQ(engine->session_count(), 5u);

    TestClient fresh(8, server_public);
    const auto fresh_from = udp_addr(198, 51, 100, 8, 4000);
    expect_answer(send(fresh_from, fresh.init(), now + 1 + sec - 1), cookie_reply_len);
    TestClient after(9, server_public);
    expect_answer(send(udp_addr(198, 51, 100, 9, 4000), after.init(), now + 2 + 2 * sec), response_len);
}

TEST(HandshakeLoadMeter, RateHoldAndClock) {
    HandshakeLoadMeter meter(3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(meter.under_load(100)) << i;
        meter.note_init(100);
    }
    EXPECT_TRUE(meter.under_load(100)) << "tripped at 100";
    EXPECT_TRUE(meter.under_load(50)) << "a clock that steps back refills nothing";
    EXPECT_TRUE(meter.under_load(100 + 333'334)) << "room for one again, but held for a second";
    EXPECT_TRUE(meter.under_load(100 + 999'999));
    EXPECT_FALSE(meter.under_load(100 + 1'000'000));
    meter.note_init(100 + 1'000'000);
    // A long pause refills the bucket to its size, no further.
    EXPECT_FALSE(meter.under_load(std::int64_t{1} << 62));
    for (int i = 0; i < 3; ++i) meter.note_init(std::int64_t{1} << 62);
    EXPECT_TRUE(meter.under_load(std::int64_t{1} << 62));

    HandshakeLoadMeter off(0);
    for (int i = 0; i < 10; ++i) off.note_init(0);
    EXPECT_FALSE(off.under_load(0));
}

TEST(RecentInitFilter, RemembersTheNewestWhenOverfull) {
    RecentInitFilter filter(7);
    const std::size_t capacity = RecentInitFilter::bucket_count * RecentInitFilter::ways;
    auto mac_of = [](std::size_t i) {
        Mac m{};
        for (std::size_t b = 0; b < 8; ++b) m[b] = static_cast<std::uint8_t>(i >> (8 * b));
        m[15] = 0x5A;
        return m;
    };
    // Twice the capacity, one per microsecond: every bucket keeps its latest entries.
    for (std::size_t i = 0; i < 2 * capacity; ++i) filter.record(mac_of(i), static_cast<std::int64_t>(i));
    const auto now = static_cast<std::int64_t>(2 * capacity);
    EXPECT_TRUE(filter.seen(mac_of(2 * capacity - 1), now));
    // Buckets fill unevenly, so the test is statistical: the oldest quarter is mostly gone, the
    // newest quarter almost all there.
    const std::size_t quarter = capacity / 4;
    std::size_t old_seen = 0, new_seen = 0;
    for (std::size_t i = 0; i < quarter; ++i) old_seen += filter.seen(mac_of(i), now);
    for (std::size_t i = 2 * capacity - quarter; i < 2 * capacity; ++i) new_seen += filter.seen(mac_of(i), now);
    EXPECT_LT(old_seen, quarter / 5);
    EXPECT_GT(new_seen, quarter * 95 / 100);
    EXPECT_FALSE(filter.seen(mac_of(2 * capacity), now));
}

}  // namespace
}  // namespace mirantel::test
