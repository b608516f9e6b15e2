// The bounded multi-producer queue between emitters and the log writer.
#include "proto/diag_queue.h"

#include <gtest/gtest.h>

#include <memory>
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
    DiagEvent out;
    ASSERT_TRUE(q->try_pop(out));
    EXPECT_EQ(out.a, 1u);
    ASSERT_TRUE(q->try_pop(out));
    EXPECT_EQ(out.a, 2u);
    EXPECT_FALSE(q->try_pop(out));
    EXPECT_FALSE(q->pending_claims());
}

// A consumer about to sleep learns of an event already queued, and the push that follows a
// real announcement lowers the word (it is the wake-up).
TEST(EventQueue, SleepAnnouncementMeetsThePush) {
    auto q = std::make_unique<EventQueue>();
    EXPECT_TRUE(q->announce_sleep());
    EXPECT_EQ(q->sleep_word().load(), 1u);
    ASSERT_EQ(q->try_push(numbered(0, 1)), PushResult::queued);
    EXPECT_EQ(q->sleep_word().load(), 0u);
    q->end_sleep();
    EXPECT_FALSE(q->announce_sleep());
    q->end_sleep();
    EXPECT_EQ(q->sleep_word().load(), 0u);
}

}  // namespace
}  // namespace mirantel::diag
