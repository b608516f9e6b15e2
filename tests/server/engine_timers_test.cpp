// The tick's statistics line (a baseline at the first tick, then one line a minute unless the
// server stayed idle) and idle eviction as the room sees it.
#include "server/stats_text.h"
#include "tests/server/room_fixture.h"

namespace mirantel::test {
namespace {

// Microseconds, which lets a test stop exactly at a limit or one microsecond past it. Every
// interval is measured between the instants passed to tick().
constexpr std::int64_t sec = 1'000'000;

class EngineTimersTest : public RoomFixture {
protected:
    // Runs one tick and returns what was logged since events() was last called. It also expects
    // that the tick sends nothing, so it does not suit ticks that notify room members.
    std::vector<Captured> tick_at(std::int64_t now) {
        std::vector<OutgoingPacket> out;
        engine->tick(now, out);
        EXPECT_TRUE(out.empty());
        return events();
    }
};

TEST_F(EngineTimersTest, IdleServerWritesNoStatistics) {
    EXPECT_TRUE(tick_at(1 * sec).empty());        // baseline
    // This silent check still restarts the minute. That is why 121 s below counts as 59.999999 s,
    // and the line comes one microsecond later, at exactly 60 s.
    EXPECT_TRUE(tick_at(61 * sec + 1).empty());   // a minute later, nothing changed
    const std::uint8_t junk[12] = {4};
    // The rejected packet raises the counter that ends the idle state. Its own log entries are
    // discarded before the next tick is judged.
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
    // Exactly 60 s after the baseline. Both counters are zero, but one open session is enough for
    // the line to be written.
    const auto ev = tick_at(61 * sec);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].msg, "v=0 af=0");
    EXPECT_EQ(ev[0].a, 1u);
}

TEST_F(EngineTimersTest, StatisticsCountFramesAndRejectionsSinceStart) {
    EXPECT_TRUE(tick_at(0).empty());   // baseline before anything happened
    // Over TCP a voice frame reaches the listener plain, as one packet, so each send below can
    // expect exactly one outgoing packet.
    RoomClient& a = add_client(sec, std::nullopt, /*via_tcp=*/true);
    RoomClient& b = add_client(sec, std::nullopt, /*via_tcp=*/true);
    const RoomId room = room_named(0x33);
    join(a, room, sec);
    std::vector<RosterEntry> roster{a.entry(1, true)};
    admit(a, room, {&b}, roster, sec);
    // Only the holder of the floor is relayed, so this request has to come before the first frame.
    control(a, FloorRequest{room, 0}, sec);
    const std::uint8_t frame[40] = {7};
    for (int i = 0; i < 120; ++i) {
        // One frame every 20 ms, from 2 s to 4.38 s, all within the same statistics minute.
        const std::int64_t now = 2 * sec + i * 20'000;
        EXPECT_EQ(send_transport(a.session, OuterType::Voice, frame, a.addr, now, true).size(), 1u);
    }
    const std::uint8_t junk[12] = {4};
    for (int i = 0; i < 3; ++i) send(udp_addr(192, 0, 2, 9, 9), junk, 5 * sec);
    ASSERT_EQ(engine->counters().rejected_packets, 3u);
    (void)events();

    std::vector<OutgoingPacket> out;
    engine->tick(60 * sec, out);   // not yet a minute since the baseline
    engine->tick(60 * sec + 1, out);
    std::vector<Captured> lines;
    // Only statistics lines are counted, whatever else was logged. The two ticks are one
    // microsecond apart and must produce a single line between them.
    for (const Captured& e : events()) {
        if (e.code == diag::EventCode::STATS_SNAPSHOT) lines.push_back(e);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].msg, "v=120 af=3");
    EXPECT_EQ(lines[0].a, 2u);   // sessions
    EXPECT_EQ(lines[0].b, 1u);   // rooms
}

TEST(StatsText, CountersThatDoNotFitAreShortenedNeverCut) {
    constexpr std::uint64_t max = ~std::uint64_t{0};
    const struct {
        std::uint64_t v, af;
        const char* text;
    } rows[] = {
        {0, 0, "v=0 af=0"},
        {120, 3, "v=120 af=3"},
        {max, 0, "v=18446744073709551615 af=0"},                 // 21 digits: fits exactly
        {12345678901, 1234567890, "v=12345678901 af=1234567890"},
        {123456789012, 1234567890, "v=1234567e5 af=1234567890"},  // only the long one shortened
        {max, max, "v=1844674e13 af=1844674e13"},
    };
    for (const auto& r : rows) {
        // A number that has to be shortened keeps its first seven digits, and the exponent counts
        // the digits dropped: 123456789012 becomes 1234567e5. The rest is cut and not rounded,
        // since rounding would give 1234568. With 12345678901 the text has 27 characters and stays
        // whole; one digit more brings on the shortening.
        const StatsText t = format_stats_text(r.v, r.af);
        EXPECT_EQ(t.view(), r.text);
        EXPECT_LE(t.size, stats_text_cap);
    }
}

TEST_F(EngineTimersTest, SilentMemberGoesAtTheSweepAfterNinetySecondsAndItsRoomHearsOfIt) {
    RoomClient& a = add_client(sec);
    RoomClient& b = add_client(sec);
    const RoomId room = room_named(0x34);
    join(a, room, sec);
    std::vector<RosterEntry> roster{a.entry(1, true)};
    admit(a, room, {&b}, roster, sec);
    const std::int64_t b_last = engine->find_session(b.cid())->last_rx;
    // Keeps A alive past the sweep that removes B. Emptying the list of closed cids afterwards
    // ensures that the check in the loop sees B's alone.
    send_transport(a.session, OuterType::Keepalive, {}, a.addr, 60 * sec);
    (void)engine->take_closed_cids();
    std::optional<std::int64_t> gone_at;
    // Ticks every 2 ms and stops at the first one after which B is missing, so gone_at is accurate
    // to 2 ms.
    for (std::int64_t t = 80 * sec; t < 95 * sec && !gone_at; t += 2000) {
        std::vector<OutgoingPacket> out;
        engine->tick(t, out);
        if (engine->find_session(b.cid()) != nullptr) continue;
        gone_at = t;
        EXPECT_EQ(engine->take_closed_cids(), std::vector<std::uint32_t>{b.cid()});
        // The packets of that same tick are opened as A: the room is told at the moment of
        // eviction, with one member left.
        const auto states = inbox(a, out, t).all<RoomState>();
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0].member_count, 1u);
    }
    ASSERT_TRUE(gone_at);
    // Eviction must not come before 90 s of silence but may lag by less than 250 ms. With a last
    // packet at 1 s, B goes between 91 s and 91.25 s.
    EXPECT_GE(*gone_at - b_last, 90 * sec);
    EXPECT_LT(*gone_at - b_last, 90 * sec + 250'000);
    EXPECT_NE(engine->find_session(a.cid()), nullptr);
}

}  // namespace
}  // namespace mirantel::test
