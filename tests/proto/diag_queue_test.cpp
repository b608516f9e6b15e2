// The bounded multi-producer queue between emitters and the log writer.
#include "proto/diag_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace mirantel::diag {
namespace {

DiagEvent numbered(std::uint32_t producer, std::uint64_t n) {
    DiagEvent e;
    e.cid = producer;
    e.a = n;
    return e;
}

TEST(EventQueue, FillsToCapacityThenRefusesAndWrapsAround) {
    auto q = std::make_unique<EventQueue>();
    DiagEvent out;
    EXPECT_FALSE(q->try_pop(out));
    for (int lap = 0; lap < 3; ++lap) {
        for (std::uint64_t i = 0; i < EventQueue::capacity(); ++i) {
            ASSERT_EQ(q->try_push(numbered(0, i)), PushResult::queued) << lap << " " << i;
        }
        EXPECT_EQ(q->try_push(numbered(0, 999)), PushResult::full);
        // One slot freed gives room for exactly one more.
        ASSERT_TRUE(q->try_pop(out));
        EXPECT_EQ(out.a, 0u);
        EXPECT_EQ(q->try_push(numbered(0, 512)), PushResult::queued);
        EXPECT_EQ(q->try_push(numbered(0, 513)), PushResult::full);
        for (std::uint64_t i = 1; i <= EventQueue::capacity(); ++i) {
            ASSERT_TRUE(q->try_pop(out));
            EXPECT_EQ(out.a, i);
        }
        EXPECT_FALSE(q->try_pop(out));
    }
}

TEST(EventQueue, CloseRefusesNewEventsButKeepsQueuedOnes) {
    auto q = std::make_unique<EventQueue>();
    ASSERT_EQ(q->try_push(numbered(0, 1)), PushResult::queued);
    ASSERT_EQ(q->try_push(numbered(0, 2)), PushResult::queued);
    q->close();
    EXPECT_EQ(q->try_push(numbered(0, 3)), PushResult::closed);
    std::vector<std::uint64_t> seen;
    q->drain_after_close([&](const DiagEvent& e) { seen.push_back(e.a); });
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
}

TEST(EventQueue, WaitTimesOutWhenEmpty) {
    auto q = std::make_unique<EventQueue>();
    DiagEvent out;
    EXPECT_FALSE(q->wait_pop(out, std::chrono::microseconds(1000)));
    // A wake-up token left over from an earlier wait must not linger.
    ASSERT_EQ(q->try_push(numbered(0, 7)), PushResult::queued);
    ASSERT_TRUE(q->wait_pop(out, std::chrono::microseconds(1000)));
    EXPECT_EQ(out.a, 7u);
    EXPECT_FALSE(q->wait_pop(out, std::chrono::microseconds(1000)));
}

// Producers racing each other and a sleeping consumer: every event arrives exactly once and in
// each producer's order, and a consumer asleep on a long timeout is woken by the pushes (a lost
// wake-up would make this run for minutes).
TEST(EventQueue, ManyProducersOneSleepingConsumer) {
    constexpr std::uint32_t producers = 4;
    constexpr std::uint64_t per_producer = 50'000;
    auto q = std::make_unique<EventQueue>();
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([&q, p] {
            for (std::uint64_t n = 0; n < per_producer;) {
                if (q->try_push(numbered(p, n)) == PushResult::queued) {
                    ++n;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    std::vector<std::uint64_t> next(producers, 0);
    std::uint64_t received = 0;
    int timeouts = 0;
    DiagEvent out;
    while (received < producers * per_producer && timeouts < 5) {
        if (!q->wait_pop(out, std::chrono::seconds(30))) {
            ++timeouts;
            continue;
        }
        ASSERT_LT(out.cid, producers);
        ASSERT_EQ(out.a, next[out.cid]) << "producer " << out.cid;
        ++next[out.cid];
        ++received;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, producers * per_producer);
    EXPECT_EQ(timeouts, 0);
    EXPECT_FALSE(q->try_pop(out));
}

}  // namespace
}  // namespace mirantel::diag
