#include "linkcoding/retransmit_budget.h"

#include <gtest/gtest.h>

namespace mirantel::linkcoding {
namespace {

TEST(RetransmitBudget, CoversWhatTheLastSecondSent) {
    RetransmitBudget b;
    EXPECT_FALSE(b.take(1, 0)) << "nothing sent, nothing to resend";
    b.note_source(100, 50000);            // tenth 0
    EXPECT_TRUE(b.take(60, 60000));
    EXPECT_FALSE(b.take(41, 900000)) << "60 + 41 > 100";
    EXPECT_TRUE(b.take(40, 999999));      // tenth 9: the same second
    b.note_source(30, 1000000);           // tenth 10: tenth 0's source no longer counts
    EXPECT_FALSE(b.take(1, 1000001)) << "what tenths 0 and 9 resent still reaches into this second";
    b.note_source(30, 1200000);           // tenth 12
    // Tenth 19: 60 sent within the second; the 40 resent at 0.999999 s are less than a second ago.
    EXPECT_TRUE(b.take(20, 1950000));
    EXPECT_FALSE(b.take(1, 1950000));
    // Tenth 20: tenth 10's 30 no longer count, tenth 9's 40 neither.
    EXPECT_TRUE(b.take(10, 2000000));
    EXPECT_FALSE(b.take(1, 2000000));
    EXPECT_FALSE(b.take(1, 5000000)) << "long silence: nothing";
}

TEST(RetransmitBudget, ClockSteppingBackCountsInTheNewestTenth) {
    RetransmitBudget b;
    b.note_source(10, 1000000);
    EXPECT_TRUE(b.take(10, 500000));
    EXPECT_FALSE(b.take(1, -3000000));
    b.note_source(5, -200);               // before time 0: still the newest tenth
    EXPECT_TRUE(b.take(5, 1099999));
    EXPECT_FALSE(b.take(1, 1099999));
}

}  // namespace
}  // namespace mirantel::linkcoding
