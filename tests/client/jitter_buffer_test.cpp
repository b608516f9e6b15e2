// Playout with chosen arrival times: frames play in counter order at their time, a missing
// frame is concealed, a late one dropped, and the added delay follows the measured jitter up
// to its cap.
#include <gtest/gtest.h>

#include "client/jitter_buffer.h"

namespace mirantel::client {
namespace {

constexpr std::int64_t F = playout_frame_us;
const FrameStream alice{1, 5};

std::vector<std::uint8_t> frame(std::uint32_t counter) { return {static_cast<std::uint8_t>(counter)}; }

// Polls every millisecond from `from` to `to`; returns what was played: the counter byte of
// each frame, or -1 for a concealed slot.
std::vector<int> play(JitterBuffer& jb, std::int64_t from, std::int64_t to) {
    std::vector<int> out;
    for (std::int64_t t = from; t < to; t += 1000) {
        while (auto s = jb.pop(t)) out.push_back(s->concealed ? -1 : s->frame.at(0));
    }
    return out;
}

TEST(JitterBufferTest, SteadyArrivalsPlayInOrderWithoutAddedDelay) {
    JitterBuffer jb;
    std::vector<int> heard;
    for (std::uint32_t c = 0; c < 10; ++c) {
        jb.push(alice, c, frame(c), c * F);
        auto part = play(jb, c * F, (c + 1) * F);
        heard.insert(heard.end(), part.begin(), part.end());
    }
    EXPECT_EQ(heard, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(jb.added_delay_us(), 0);
    EXPECT_EQ(jb.concealed(), 0u);
    // Nothing more comes: the stream ends after a few concealed slots at most.
    EXPECT_LE(play(jb, 10 * F, 20 * F).size(), 3u);
    EXPECT_FALSE(jb.playing());
}

TEST(JitterBufferTest, AMissingFrameIsConcealedAndALateOneDropped) {
    JitterBuffer jb;
    std::vector<int> heard;
    for (std::uint32_t c = 0; c < 6; ++c) {
        if (c != 3) jb.push(alice, c, frame(c), c * F);
        auto part = play(jb, c * F, (c + 1) * F);
        heard.insert(heard.end(), part.begin(), part.end());
    }
    jb.push(alice, 3, frame(3), 6 * F);   // after its slot
    EXPECT_EQ(heard, (std::vector<int>{0, 1, 2, -1, 4, 5}));
    EXPECT_EQ(jb.late(), 1u);
}

TEST(JitterBufferTest, FramesAllLaterThanTheFirstStretchTheDelayInsteadOfAllBeingDropped) {
    // The first frame came early: every later one arrives `offset` after its slot, steadily, so
    // the measured jitter stays near zero.
    struct Case {
        std::int64_t offset_us;
        std::int64_t delay_after;   // the delay the stream settles at
    };
    const Case cases[] = {
        {3000, 5000},     // 2 ms beyond the lateness
        {25000, 29000},   // two slots passed before the first late frame came
        {70000, 0},   // so late that the stream ended: it starts over at the next frame
    };
    for (const auto& c : cases) {
        JitterBuffer jb;
        std::vector<int> heard;
        std::int64_t polled = 0;
        for (std::uint32_t n = 0; n < 50; ++n) {
            const std::int64_t arrival = n * F + (n > 0 ? c.offset_us : 0);
            auto part = play(jb, polled, arrival);   // the slots due before it arrives
            heard.insert(heard.end(), part.begin(), part.end());
            jb.push(alice, n, frame(n), arrival);
            polled = arrival;
        }
        EXPECT_EQ(jb.added_delay_us(), c.delay_after) << c.offset_us;
        // A few frames are lost while the delay grows, then every one plays.
        EXPECT_LE(jb.late(), 2u) << c.offset_us;
        ASSERT_GT(heard.size(), 40u) << c.offset_us;
        for (std::size_t i = heard.size() - 40; i < heard.size(); ++i) EXPECT_NE(heard[i], -1) << c.offset_us << " slot " << i;
    }
}

TEST(JitterBufferTest, DelayFollowsTheJitterWithinItsCapAndReordersFrames) {
    struct Case {
        const char* what;
        std::int64_t wobble_us;   // every other frame arrives this much late
        std::int64_t min_delay, max_delay;
    };
    const Case cases[] = {
        {"no jitter", 0, 0, 0},
        {"a little", 6000, 6000, 20000},
        {"more than the cap allows", 80000, max_playout_delay_us, max_playout_delay_us},
    };
    for (const auto& c : cases) {
        JitterBuffer jb;
        for (std::uint32_t n = 0; n < 200; ++n) {
            jb.push(alice, n, frame(n), n * F + (n % 2) * c.wobble_us);
            (void)play(jb, n * F, (n + 1) * F);
        }
        // A new talk spurt starts with the delay the jitter asks for.
        jb.push({1, 6}, 0, frame(0), 10'000 * F);
        EXPECT_GE(jb.added_delay_us(), c.min_delay) << c.what;
        EXPECT_LE(jb.added_delay_us(), c.max_delay) << c.what;
    }
    // Frames that swap places within the delay come out in order.
    JitterBuffer jb;
    for (std::uint32_t n = 0; n < 100; ++n) jb.push(alice, n, frame(n), n * F + (n % 2) * 15000);
    jb.push({1, 6}, 0, frame(0), 1000 * F);
    jb.push({1, 6}, 2, frame(2), 1000 * F + 30000);
    jb.push({1, 6}, 1, frame(1), 1000 * F + 31000);
    auto heard = play(jb, 1000 * F, 1000 * F + 3 * F + max_playout_delay_us);
    ASSERT_GE(heard.size(), 3u);
    heard.resize(3);   // then the end of the stream may be concealed
    EXPECT_EQ(heard, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace mirantel::client
