// The log writer's waits on the event queue: timed sleeps, wake-ups and the final drain.
#include "server/log_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace mirantel::logging {
namespace {

using diag::DiagEvent;
using diag::EventQueue;
using diag::PushResult;

DiagEvent numbered(std::uint32_t producer, std::uint64_t n) {
    DiagEvent e;
    e.cid = producer;
    e.a = n;
    return e;
}

TEST(LogWait, DrainAfterCloseKeepsQueuedEvents) {
    auto q = std::make_unique<EventQueue>();
    ASSERT_EQ(q->try_push(numbered(0, 1)), PushResult::queued);
    ASSERT_EQ(q->try_push(numbered(0, 2)), PushResult::queued);
    q->close();
    EXPECT_EQ(q->try_push(numbered(0, 3)), PushResult::closed);
    std::vector<std::uint64_t> seen;
    drain_after_close(*q, [&](const DiagEvent& e) { seen.push_back(e.a); });
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
}

TEST(LogWait, WaitTimesOutWhenEmpty) {
    auto q = std::make_unique<EventQueue>();
    DiagEvent out;
    EXPECT_FALSE(wait_pop(*q, out, std::chrono::microseconds(1000)));
    // A wake-up token left over from an earlier wait must not linger.
    ASSERT_EQ(q->try_push(numbered(0, 7)), PushResult::queued);
    ASSERT_TRUE(wait_pop(*q, out, std::chrono::microseconds(1000)));
    EXPECT_EQ(out.a, 7u);
    EXPECT_FALSE(wait_pop(*q, out, std::chrono::microseconds(1000)));
}

// Producers racing each other and a sleeping consumer: every event arrives exactly once and in
// each producer's order, and a consumer asleep on a long timeout is woken by the pushes (a lost
// wake-up would make this run for minutes). A wait may end early without an event (a producer
// whose event was taken just before the sleep began still wakes it); only a wait that lasted
// seconds while the producers push is a lost wake-up.
TEST(LogWait, ManyProducersOneSleepingConsumer) {
    constexpr std::uint32_t producers = 4;
    constexpr std::uint64_t per_producer = 50'000;
    auto q = std::make_unique<EventQueue>();
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([&q, p] {
            for (std::uint64_t n = 0; n < per_producer;) {
                const PushResult r = q->try_push(numbered(p, n));
                if (r == PushResult::queued) {
                    ++n;
                } else if (r == PushResult::closed) {
                    return;   // the consumer gave up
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
        const auto started = std::chrono::steady_clock::now();
        if (!wait_pop(*q, out, std::chrono::seconds(30))) {
            if (std::chrono::steady_clock::now() - started >= std::chrono::seconds(1)) ++timeouts;
            continue;
        }
        // A failure stops the consumer, not the test: the producers must still be joined.
        if (out.cid >= producers || out.a != next[out.cid]) {
            ADD_FAILURE() << "event " << out.a << " of producer " << out.cid << " out of order";
            break;
        }
        ++next[out.cid];
        ++received;
    }
    q->close();
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, producers * per_producer);
    EXPECT_EQ(timeouts, 0);
    EXPECT_FALSE(q->try_pop(out));
}

}  // namespace
}  // namespace mirantel::logging
