// The engine's event rate limiter, stepped through chosen times.
#include "proto/rate_limiter.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "proto/diag_queue.h"

namespace mirantel::diag {
namespace {

constexpr std::int64_t t0 = 5'000'000'000;   // an arbitrary monotonic start
constexpr std::int64_t ms = 1000;

class RateLimiterTest : public ::testing::Test {
protected:
    LoggerHandle logger = make_logger(LogLevel::trace, DigestSalt{});
    RateLimiter limiter{logger};

    void offer(std::int64_t now, Domain dom = Domain::net, EventCode code = EventCode::HS_AUTH_FAIL,
               LogLevel level = LogLevel::debug) {
        limiter.offer(now, level, dom, code, 3, 1, 2, "aead_open");
    }
    std::vector<DiagEvent> taken() { return drain_events(*logger); }
};

TEST_F(RateLimiterTest, BurstOfSixteenThenSuppressedThenReported) {
    for (int i = 0; i < 17; ++i) offer(t0 + i * 50);   // 17 events within a millisecond
    auto events = taken();
    ASSERT_EQ(events.size(), 16u);
    for (const DiagEvent& e : events) EXPECT_EQ(e.event_code(), EventCode::HS_AUTH_FAIL);

    offer(t0 + 500 * ms);
    events = taken();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event_code(), EventCode::LOG_SUPPRESSED);
    EXPECT_EQ(events[0].level(), LogLevel::warn);
    EXPECT_EQ(events[0].domain(), Domain::net);
    EXPECT_EQ(events[0].cid, 0u);
    EXPECT_EQ(events[0].a, static_cast<std::uint64_t>(EventCode::HS_AUTH_FAIL));
    EXPECT_EQ(events[0].b, 1u);
    EXPECT_EQ(events[0].message(), "");
    EXPECT_EQ(events[0].ts_us, static_cast<std::uint64_t>(t0 + 500 * ms));
    EXPECT_EQ(events[1].event_code(), EventCode::HS_AUTH_FAIL);
    EXPECT_EQ(events[1].message(), "aead_open");
    EXPECT_EQ(events[1].seq, events[0].seq + 1);

    // The count was reset: the next passing event is not preceded by another report.
    offer(t0 + 1000 * ms);
    events = taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_code(), EventCode::HS_AUTH_FAIL);
}

TEST_F(RateLimiterTest, RefillEdgesAndTwoEventsPerSecond) {
    for (int i = 0; i < 16; ++i) offer(t0);
    EXPECT_EQ(taken().size(), 16u);
    offer(t0 + 499'999);   // one unit short of a token
    EXPECT_TRUE(taken().empty());
    offer(t0 + 500'000);   // exactly one token
    EXPECT_EQ(taken().size(), 2u);   // report of 1 + the event
    offer(t0 + 500'000);
    EXPECT_TRUE(taken().empty());
    // Time standing still or going backwards adds nothing.
    offer(t0 + 100'000);
    EXPECT_TRUE(taken().empty());
    // A long silence refills to the cap of 16, not more.
    for (int i = 0; i < 20; ++i) offer(t0 + 3600'000'000LL);
    auto events = taken();
    ASSERT_EQ(events.size(), 17u);   // report + 16
    EXPECT_EQ(events[0].b, 2u);
}

TEST_F(RateLimiterTest, RefillDoesNotOverflow) {
    for (int i = 0; i < 16; ++i) offer(0);
    EXPECT_EQ(taken().size(), 16u);
    offer(INT64_MAX);
    EXPECT_EQ(limiter.slot(RateLimiter::start_index((2u << 16) | 102)).tokens,
              RateLimiter::capacity - RateLimiter::cost);
    EXPECT_EQ(taken().size(), 1u);
}

TEST_F(RateLimiterTest, DomainsAndCodesAreLimitedApart) {
    for (int i = 0; i < 20; ++i) offer(t0, Domain::net, EventCode::HS_AUTH_FAIL);
    for (int i = 0; i < 20; ++i) offer(t0, Domain::srv, EventCode::HS_AUTH_FAIL);
    for (int i = 0; i < 20; ++i) offer(t0, Domain::net, EventCode::HS_REPLAY_DROP);
    EXPECT_EQ(taken().size(), 48u);
}

TEST_F(RateLimiterTest, FilteredLevelUsesNoTokens) {
    auto quiet = make_logger(LogLevel::info, DigestSalt{});
    RateLimiter l(quiet);
    for (int i = 0; i < 100; ++i) {
        l.offer(t0, LogLevel::debug, Domain::net, EventCode::HS_AUTH_FAIL, 0, 0, 0, "x");
    }
    for (int i = 0; i < 16; ++i) {
        l.offer(t0, LogLevel::info, Domain::net, EventCode::HS_AUTH_FAIL, 0, 0, 0, "x");
    }
    EXPECT_EQ(drain_events(*quiet).size(), 16u);
    EXPECT_EQ(quiet->seq_counter.load(), 16u);

    RateLimiter detached;   // no logger: nothing happens at all
    detached.offer(t0, LogLevel::error, Domain::srv, EventCode::SERVER_START, 0, 0, 0, "");
    EXPECT_EQ(detached.slot(RateLimiter::start_index((1u << 16) | 1)).key, 0u);
}

TEST(RateLimiterHash, StartIndexMatchesTheMultiplicativeHash) {
    for (std::uint32_t key : {0x00010001u, 0x00020066u, 0x000C01F5u, 0x00FFFFFFu}) {
        std::uint64_t expect = (static_cast<std::uint64_t>(key) * 0x9E3779B1u % (1ull << 32)) >> 25;
        if (expect == 127) expect = 0;
        EXPECT_EQ(RateLimiter::start_index(key), expect) << key;
    }
    // Keys whose hash lands on 127 start at 0 instead.
    int folded = 0;
    for (std::uint32_t key = 1; key < (1u << 20) && folded == 0; ++key) {
        if (((key * 0x9E3779B1u) >> 25) == 127) {
            EXPECT_EQ(RateLimiter::start_index(key), 0u);
            ++folded;
        }
    }
    EXPECT_EQ(folded, 1);
}

TEST_F(RateLimiterTest, OverflowSlotIsSharedOnce127KeysAreInUse) {
    // 127 distinct (domain, code) keys fill the hashed slots, each passing once.
    std::vector<std::pair<Domain, std::uint16_t>> keys;
    for (std::uint16_t code = 1000; keys.size() < 127; ++code) keys.push_back({Domain::rlc, code});
    for (auto [d, c] : keys) limiter.offer(t0, LogLevel::info, d, static_cast<EventCode>(c), 0, 0, 0, "");
    EXPECT_EQ(taken().size(), 127u);
    std::set<std::uint32_t> seen;
    for (std::size_t i = 0; i < RateLimiter::hashed_slots; ++i) seen.insert(limiter.slot(i).key);
    EXPECT_EQ(seen.size(), 127u);
    EXPECT_EQ(seen.count(0), 0u);
    EXPECT_EQ(limiter.slot(RateLimiter::overflow_slot).key, 0u);

    // Two new keys now share the overflow bucket: 16 events between them, not 16 each.
    for (int i = 0; i < 10; ++i) offer(t0, Domain::disc, EventCode::DISC_BEACON_RX);
    for (int i = 0; i < 10; ++i) offer(t0, Domain::disc, EventCode::DISC_REJECT_SIG);
    EXPECT_EQ(taken().size(), 16u);
    EXPECT_EQ(limiter.slot(RateLimiter::overflow_slot).key, RateLimiter::overflow_key);
    EXPECT_EQ(limiter.slot(RateLimiter::overflow_slot).suppressed, 4u);

    // The report goes out with whichever overflow key passes next, in its own domain.
    offer(t0 + 500 * ms, Domain::disc, EventCode::DISC_REJECT_SIG);
    auto events = taken();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event_code(), EventCode::LOG_SUPPRESSED);
    EXPECT_EQ(events[0].a, static_cast<std::uint64_t>(EventCode::DISC_REJECT_SIG));
    EXPECT_EQ(events[0].b, 4u);

    // A key that already holds a hashed slot keeps its own bucket.
    limiter.offer(t0 + 500 * ms, LogLevel::info, keys[5].first, static_cast<EventCode>(keys[5].second), 0, 0, 0, "");
    EXPECT_EQ(taken().size(), 1u);
}

TEST_F(RateLimiterTest, SuppressedWhileLevelTooLowIsStillCleared) {
    // A logger at error level drops the LOG_SUPPRESSED report itself, yet the count resets.
    auto strict = make_logger(LogLevel::error, DigestSalt{});
    RateLimiter l(strict);
    for (int i = 0; i < 18; ++i) l.offer(t0, LogLevel::error, Domain::srv, EventCode::OVERLOAD_DROP, 0, 0, 0, "");
    l.offer(t0 + 500 * ms, LogLevel::error, Domain::srv, EventCode::OVERLOAD_DROP, 0, 0, 0, "");
    auto events = drain_events(*strict);
    ASSERT_EQ(events.size(), 17u);
    for (const DiagEvent& e : events) EXPECT_EQ(e.event_code(), EventCode::OVERLOAD_DROP);
    EXPECT_EQ(l.slot(RateLimiter::start_index((1u << 16) | 105)).suppressed, 0u);
}

}  // namespace
}  // namespace mirantel::diag
