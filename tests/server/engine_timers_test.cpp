// The tick's statistics line: a baseline at the first tick, then one line a minute unless the
// server stayed idle.
#include "tests/server/engine_fixture.h"

namespace mirantel::test {
namespace {

constexpr std::int64_t sec = 1'000'000;

class EngineTimersTest : public EngineFixture {
protected:
    std::vector<Captured> tick_at(std::int64_t now) {
        std::vector<OutgoingPacket> out;
        engine->tick(now, out);
        EXPECT_TRUE(out.empty());
        return events();
    }
};

TEST_F(EngineTimersTest, IdleServerWritesNoStatistics) {
    EXPECT_TRUE(tick_at(1 * sec).empty());        // baseline
    EXPECT_TRUE(tick_at(61 * sec + 1).empty());   // a minute later, nothing changed
    const std::uint8_t junk[12] = {4};
    send(udp_addr(192, 0, 2, 1, 1), junk, 62 * sec);
    (void)events();
    EXPECT_TRUE(tick_at(121 * sec).empty()) << "59.999999 s since the last line";
    const auto ev = tick_at(121 * sec + 1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, diag::EventCode::STATS_SNAPSHOT);
    EXPECT_EQ(ev[0].msg, "v=0 af=1");
    EXPECT_EQ(ev[0].level, LogLevel::info);
    EXPECT_EQ(ev[0].dom, diag::Domain::srv);
    EXPECT_EQ(ev[0].a, 0u);
    EXPECT_EQ(ev[0].b, 0u);
    EXPECT_TRUE(tick_at(181 * sec + 2).empty()) << "counters unchanged since that line";
}

TEST_F(EngineTimersTest, SessionsAloneKeepTheLineComing) {
    TestClient c(1, server_public);
    connect(c, udp_addr(192, 0, 2, 1, 1), 0);
    (void)events();
    EXPECT_TRUE(tick_at(1 * sec).empty());
    const auto ev = tick_at(61 * sec);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].msg, "v=0 af=0");
    EXPECT_EQ(ev[0].a, 1u);
}

}  // namespace
}  // namespace mirantel::test
