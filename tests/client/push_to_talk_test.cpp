// The talk key with chosen times: toggling, holding through auto-repeat, giving up a long floor
// wait, asking again after a refusal, and a turn the server ended.
#include <gtest/gtest.h>

#include "client/push_to_talk.h"

namespace mirantel::client {
namespace {

constexpr std::int64_t ms = 1000;

TEST(PushToTalkTest, ToggleAsksAndGivesBack) {
    PushToTalk p(false, 10'000 * ms);
    EXPECT_EQ(p.key(0), TalkAction::request);
    EXPECT_EQ(p.tick(100 * ms, {true, false}), TalkAction::none);
    EXPECT_EQ(p.tick(60'000 * ms, {true, false}), TalkAction::none);   // holding the floor: no time limit of ours
    EXPECT_EQ(p.key(61'000 * ms), TalkAction::release);
    EXPECT_FALSE(p.wants());
}

TEST(PushToTalkTest, HoldReleasesShortlyAfterTheRepeatsStop) {
    PushToTalk p(true, 10'000 * ms);
    EXPECT_EQ(p.key(0), TalkAction::request);
    // Before the first auto-repeat the terminal waits longer than between repeats.
    EXPECT_EQ(p.tick(500 * ms, {true, false}), TalkAction::none);
    for (std::int64_t t = 600 * ms; t <= 2000 * ms; t += 30 * ms) {
        EXPECT_EQ(p.key(t), TalkAction::none);
        EXPECT_EQ(p.tick(t + 10 * ms, {true, false}), TalkAction::none);
    }
    const std::int64_t last = 1980 * ms;
    EXPECT_EQ(p.tick(last + hold_release_us - 1, {true, false}), TalkAction::none);
    EXPECT_EQ(p.tick(last + hold_release_us, {true, false}), TalkAction::release);
    // A single press without repeats is let go after the longer grace.
    EXPECT_EQ(p.key(5000 * ms), TalkAction::request);
    EXPECT_EQ(p.tick(5000 * ms + hold_first_repeat_us, {false, false}), TalkAction::release);
}

TEST(PushToTalkTest, FloorWaitsAskAgainAfterRefusalAndGiveUpAtTheLimit) {
    struct Case {
        const char* what;
        std::int64_t wait_us;
        bool gives_up_at_5s;
    };
    const Case cases[] = {{"ten seconds", 5000 * ms, true}, {"for ever", 0, false}};
    for (const auto& c : cases) {
        PushToTalk p(false, c.wait_us);
        EXPECT_EQ(p.key(0), TalkAction::request) << c.what;
        EXPECT_EQ(p.tick(500 * ms, {false, true}), TalkAction::none) << c.what;
        EXPECT_EQ(p.tick(floor_ask_again_us, {false, true}), TalkAction::request) << c.what;
        EXPECT_EQ(p.tick(1500 * ms, {false, false}), TalkAction::none) << c.what;   // queued
        const TalkAction at_limit = p.tick(5000 * ms, {false, false});
        EXPECT_EQ(at_limit, c.gives_up_at_5s ? TalkAction::release : TalkAction::none) << c.what;
        EXPECT_EQ(p.gave_up(), c.gives_up_at_5s) << c.what;
        EXPECT_EQ(p.wants(), !c.gives_up_at_5s) << c.what;
    }
}

TEST(PushToTalkTest, ATurnTheServerEndedNeedsANewKey) {
    PushToTalk p(false, 0);
    EXPECT_EQ(p.key(0), TalkAction::request);
    EXPECT_EQ(p.tick(10 * ms, {true, false}), TalkAction::none);
    EXPECT_EQ(p.tick(60'000 * ms, {false, false}), TalkAction::none);   // talk time used up
    EXPECT_FALSE(p.wants());
    EXPECT_EQ(p.key(61'000 * ms), TalkAction::request);
}

}  // namespace
}  // namespace mirantel::client
