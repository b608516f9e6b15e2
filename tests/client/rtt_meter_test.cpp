// The round trip measured from keepalives and their answers, with chosen times.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "client/rtt_meter.h"

namespace mirantel::client {
namespace {

TEST(RttMeterTest, AnswersAreTimedAgainstTheLatestKeepaliveAndSmoothed) {
    struct Step {
        std::int64_t sent_at;       // -1: nothing sent before this answer
        std::int64_t answered_at;
        // Expected smoothed value in microseconds once this answer is handled; nullopt means there
        // must still be no measurement.
        std::optional<std::int64_t> rtt_after;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // In the smoothing case the second sample is 120,000, so the result moves from 40,000 by
    // 80,000 / 8 to 50,000.
    const Case cases[] = {
        {"nothing measured yet", {}},
        {"an answer without a keepalive", {{-1, 5'000, std::nullopt}}},
        {"the first sample is taken whole", {{1'000'000, 1'040'000, 40'000}}},
        {"later ones count an eighth",
         {{1'000'000, 1'040'000, 40'000}, {2'000'000, 2'120'000, 40'000 + (120'000 - 40'000) / 8}}},
        {"a second answer to one keepalive is ignored",
         {{1'000'000, 1'040'000, 40'000}, {-1, 1'900'000, 40'000}}},
        {"an answer before the keepalive (clock misuse) is ignored", {{1'000'000, 900'000, std::nullopt}}},
    };
    for (const auto& c : cases) {
        // A fresh meter for each case, since the smoothed value carries over from step to step.
        RttMeter m;
        for (const auto& s : c.steps) {
            // With no new send, the answer at 1,900,000 meets a keepalive already answered;
            // counting it as a 900,000 sample would move the result to 147,500.
            if (s.sent_at >= 0) m.sent(s.sent_at);
            m.answered(s.answered_at);
            EXPECT_EQ(m.rtt_us(), s.rtt_after) << c.what;
        }
        // Without steps the loop above checks nothing, so the untouched meter is checked here.
        if (c.steps.empty()) {
            EXPECT_FALSE(m.rtt_us()) << c.what;
        }
    }
}

}  // namespace
}  // namespace mirantel::client
