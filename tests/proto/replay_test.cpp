// The receive window (walks over its edge and the counter's range) and the handshake replay
// cache (600 s rule, capacity eviction and queue compaction).
#include <gtest/gtest.h>

#include <limits>

#include "proto/replay.h"

namespace mirantel {
namespace {

// Accepts like open_transport does: rebuild, check, mark only on success.
bool accept(ReplayWindow& w, std::uint32_t low) {
    const auto c = w.rebuild(low);
    if (!c || !w.fresh(*c)) return false;
    w.mark(*c);
    return true;
}

bool accept_full(ReplayWindow& w, std::uint64_t counter) { return accept(w, static_cast<std::uint32_t>(counter)); }

TEST(ReplayWindow, EdgeOfTheWindow) {
    ReplayWindow w;
    ASSERT_TRUE(accept_full(w, 1000));
    struct Row {
        std::uint64_t counter;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {1000, false},   // bit 0 set
        {999, true},  {873, true},  {872, false},   // 128 below is outside
        {873, false},   // now marked
        {936, true},  {935, true},  {936, false},   // word boundary (offsets 64, 65)
        {1001, true},    // slides by one: 873 is now offset 128
        {873, false}, {874, true},
    };
    for (const auto& r : rows) EXPECT_EQ(accept_full(w, r.counter), r.accepted) << r.counter;
}

TEST(ReplayWindow, JumpClearsTheWindow) {
    ReplayWindow w;
    for (std::uint64_t c = 0; c <= 100; ++c) ASSERT_TRUE(accept_full(w, c));
    const std::uint64_t h = 300;   // a jump of 200
    ASSERT_TRUE(accept_full(w, h));
    EXPECT_FALSE(accept_full(w, h));
    for (std::uint64_t back = 1; back <= 127; ++back) EXPECT_TRUE(accept_full(w, h - back)) << back;
    for (std::uint64_t back = 1; back <= 127; ++back) EXPECT_FALSE(accept_full(w, h - back)) << back;
    EXPECT_FALSE(accept_full(w, h - 128));
    EXPECT_FALSE(accept_full(w, 100));   // the previous highest
}

TEST(ReplayWindow, ShiftsOfEveryDistanceKeepTheRightBits) {
    for (std::uint64_t shift = 1; shift <= 130; ++shift) {
        ReplayWindow w;
        ASSERT_TRUE(accept_full(w, 1000));
        ASSERT_TRUE(accept_full(w, 990));
        ASSERT_TRUE(accept_full(w, 1000 + shift));
        // 1000 and 990 stay marked while inside the window, and are refused either way.
        EXPECT_FALSE(accept_full(w, 1000)) << shift;
        EXPECT_FALSE(accept_full(w, 990)) << shift;
        // Their neighbours are still accepted while inside the window.
        EXPECT_EQ(accept_full(w, 999), shift + 1 < 128) << shift;
    }
}

TEST(ReplayWindow, RebuildsTheNearestCounter) {
    struct Row {
        const char* name;
        std::uint64_t highest;
        std::uint32_t low;
        std::optional<std::uint64_t> expected;
    };
    const std::vector<Row> rows = {
        {"just below, across 2^32", 0x1'0000'0005ull, 0xFFFFFFFEu, 0xFFFF'FFFEull},
        {"just above", 0x1'0000'0005ull, 9, 0x1'0000'0009ull},
        {"negative result", 3, 0xFFFFFFF0u, std::nullopt},
        {"2^31 ahead", 0, 0x7FFFFFFFu, 0x7FFF'FFFFull},
        {"past the 64-bit range", std::numeric_limits<std::uint64_t>::max() - 1, 5, std::nullopt},
        {"up to the 64-bit limit", std::numeric_limits<std::uint64_t>::max() - 1, 0xFFFFFFFFu,
         std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& r : rows) {
        ReplayWindow w;
        w.mark(r.highest);
        EXPECT_EQ(w.rebuild(r.low), r.expected) << r.name;
    }
    ReplayWindow empty;
    EXPECT_EQ(empty.rebuild(0xFFFFFFFFu), 0xFFFF'FFFFull) << "the first packet may carry any counter";
}

crypto::Key32 key(std::uint32_t i) {
    crypto::Key32 k{};
    k[0] = static_cast<std::uint8_t>(i);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    k[2] = static_cast<std::uint8_t>(i >> 16);
    return k;
}

constexpr std::int64_t sec = 1'000'000;

TEST(HandshakeReplayCache, TimestampMustIncreaseWithin600s) {
    HandshakeReplayCache cache(42);
    cache.record(key(1), 50, 10 * sec);
    EXPECT_TRUE(cache.is_replay(key(1), 50, 10 * sec + 599'999'999));
    EXPECT_TRUE(cache.is_replay(key(1), 49, 11 * sec));
    EXPECT_FALSE(cache.is_replay(key(1), 51, 11 * sec));
    EXPECT_FALSE(cache.is_replay(key(1), 50, 10 * sec + 600'000'000));
    EXPECT_FALSE(cache.is_replay(key(2), 0, 11 * sec));
}

TEST(HandshakeReplayCache, FullCacheEvictsTheOldestUpdate) {
    HandshakeReplayCache cache;
    const auto cap = static_cast<std::uint32_t>(HandshakeReplayCache::max_entries);
    for (std::uint32_t i = 0; i < cap; ++i) cache.record(key(i), 1, i);
    ASSERT_EQ(cache.size(), cap);
    cache.record(key(0), 2, cap);   // key 0 is now the newest; key 1 the oldest
    cache.record(key(cap), 1, cap + 1);
    EXPECT_EQ(cache.size(), cap);
    EXPECT_TRUE(cache.contains(key(0)));
    EXPECT_FALSE(cache.contains(key(1)));
    EXPECT_TRUE(cache.contains(key(2)));
    EXPECT_TRUE(cache.contains(key(cap)));
}

TEST(HandshakeReplayCache, QueueIsCompactedAndStaysBounded) {
    HandshakeReplayCache cache;
    // One key updated over and over: every update pushes a record, all but one stale.
    const std::int64_t updates = HandshakeReplayCache::max_queue_records + 1;
    for (std::int64_t t = 1; t <= updates; ++t) cache.record(key(7), static_cast<std::uint64_t>(t), t);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.queue_size(), 1u);
    // Same time again: no new record.
    cache.record(key(7), 999'999'999, updates);
    EXPECT_EQ(cache.queue_size(), 1u);
    EXPECT_TRUE(cache.is_replay(key(7), 999'999'999, updates + 1));
}

}  // namespace
}  // namespace mirantel
