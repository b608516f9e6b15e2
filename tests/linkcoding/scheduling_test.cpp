/*
 * Tests three small containers on their own, with times and ESIs passed in as plain numbers.
 * InFlightFrames keeps a running sum of frame times against a reference to give a mean age,
 * RepairSchedule orders repairs by send time, and RepairedSet remembers recent ESIs up to a fixed
 * count. Each test goes step by step to a limit and checks what is discarded there; the steps
 * build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "linkcoding/in_flight.h"
#include "linkcoding/repair_schedule.h"
#include "linkcoding/repaired_set.h"

namespace mirantel::linkcoding {
namespace {

TEST(InFlightFrames, MeanAgeOfTheFramesInTheWindow) {
    InFlightFrames f(8);
    EXPECT_EQ(f.mean_age(0), 0.0);
    f.add(1000000, 1240000, 2, 1000000);
    EXPECT_EQ(f.age_ref_us(), 1000000) << "an empty list takes now as its reference";
    f.add(1020000, 1260000, 2, 1020000);
    f.add(1040000, 1280000, 2, 1040000);
    // The mean is now minus the reference, minus the stored sum divided by the frame count: 40000
    // - 60000 / 3 = 20000. Stored frames need no update as time passes.
    EXPECT_EQ(f.mean_age(1040000), 20000.0);
    EXPECT_EQ(f.mean_age(1050000), 30000.0);
    EXPECT_EQ(f.symbol_sum(), 6u);

    // A frame whose deadline is reached by the expiry limit leaves before the next is added.
    f.add(1060000, 1300000, 1, 1240000);
    EXPECT_EQ(f.size(), 3u);
    EXPECT_EQ(f.at(0).enqueued_us, 1020000);
    // The reference stays at 1000000 although its frame has left. The mean counts frames, not
    // symbols: 60000 - 120000 / 3 = 20000.
    EXPECT_EQ(f.age_sum(), 20000 + 40000 + 60000);
    EXPECT_EQ(f.mean_age(1060000), 20000.0);

    // A frame goes when the limit equals or passes its deadline, so 1260000 leaves and 1280000
    // stays by one microsecond.
    f.expire(1279999);
    EXPECT_EQ(f.size(), 2u);
    f.expire(1300000);
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(f.age_sum(), 0);
    EXPECT_EQ(f.symbol_sum(), 0u);
}

TEST(InFlightFrames, KeepsNoMoreSymbolsThanTheWindow) {
    InFlightFrames f(8);
    for (std::int64_t i = 0; i < 3; ++i) f.add(i * 1000, 1000000, 3, 0);
    EXPECT_EQ(f.size(), 2u) << "9 symbols: the oldest frame goes";
    EXPECT_EQ(f.symbol_sum(), 6u);
    EXPECT_EQ(f.age_sum(), 1000 + 2000);
    f.add(3000, 1000000, 8, 0);
    EXPECT_EQ(f.size(), 1u) << "a frame filling the window alone";
    f.add(4000, 1000000, 8, 0);
    EXPECT_EQ(f.size(), 1u);
    EXPECT_EQ(f.at(0).enqueued_us, 4000);
    EXPECT_EQ(f.mean_age(4000), 0.0);
}

TEST(InFlightFrames, ReferenceRebasedWhenTheClockStepsOrDrifts) {
    struct Case {
        const char* name;
        std::int64_t second;  // time of the second frame; the first is at 10^13
        std::int64_t ref;     // age reference afterwards
        std::size_t size;
    };
    const std::int64_t t0 = 10000000000000;
    // Deadlines at INT64_MAX and an expiry limit of 0 rule out expiry, so a lost frame is due to
    // the clock step. After a rebase an older frame counts negatively: one microsecond past 10^12,
    // the sum is -1000000000001.
    const Case cases[] = {
        {"steady", t0 + 20000, t0, 2},
        {"clock went back", t0 - 5000, t0 - 5000, 2},
        {"10^12 later: kept", t0 + 1000000000000, t0, 2},
        {"more than 10^12 later", t0 + 1000000000001, t0 + 1000000000001, 2},
        {"more than 2^50 later: the first frame is dropped", t0 + (std::int64_t{1} << 50) + 1,
         t0 + (std::int64_t{1} << 50) + 1, 1},
    };
    for (const Case& c : cases) {
        InFlightFrames f(8);
        f.add(t0, INT64_MAX, 1, 0);
        f.add(c.second, INT64_MAX, 1, 0);
        EXPECT_EQ(f.age_ref_us(), c.ref) << c.name;
        ASSERT_EQ(f.size(), c.size) << c.name;
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < f.size(); ++i) sum += f.at(i).enqueued_us - f.age_ref_us();
        EXPECT_EQ(f.age_sum(), sum) << c.name << ": the sum follows the reference";
    }
}

TEST(RepairSchedule, EarliestFirstTiesInOrderAndACap) {
    RepairSchedule s;
    s.add(300, 1);
    s.add(100, 2);
    s.add(200, 3);
    s.add(100, 4);
    std::vector<std::int64_t> deadlines;
    while (!s.empty()) {
        deadlines.push_back(s.earliest().deadline);
        s.pop_earliest();
    }
    // The second argument labels the entries here. Both sent at 100 come first, in the order
    // added, so 2 precedes 4.
    EXPECT_EQ(deadlines, (std::vector<std::int64_t>{2, 4, 3, 1}));

    for (std::int64_t i = 0; i < static_cast<std::int64_t>(max_scheduled_repairs); ++i) s.add(1000 + i, i);
    // The argument is the number of free places wanted. A full schedule therefore loses nothing
    // for 0 and three entries for 3.
    s.make_room(0);
    EXPECT_EQ(s.size(), max_scheduled_repairs);
    s.make_room(3);
    EXPECT_EQ(s.size(), max_scheduled_repairs - 3);
    EXPECT_EQ(s.earliest().send_at, 1003) << "the earliest three made room";
}

TEST(RepairedSet, RemembersTheLatest4096) {
    RepairedSet r;
    for (std::uint32_t i = 0; i < max_repaired_esis; ++i) r.add(i * 7);
    r.add(0);  // already present: neither added again nor refreshed
    EXPECT_EQ(r.size(), max_repaired_esis);
    EXPECT_TRUE(r.contains(0));
    // One more than the capacity pushes out the oldest. Had the repeated add refreshed 0, then 7
    // would have been forgotten in its place.
    r.add(0xFFFFFFFF);
    EXPECT_EQ(r.size(), max_repaired_esis);
    EXPECT_FALSE(r.contains(0)) << "the oldest forgotten";
    EXPECT_TRUE(r.contains(7));
    EXPECT_TRUE(r.contains(0xFFFFFFFF));
    // As many new ESIs as the set can hold replace all earlier ones, including 0xFFFFFFFF: age
    // decides, not the value.
    for (std::uint32_t i = 0; i < max_repaired_esis; ++i) r.add(1000000 + i);
    EXPECT_FALSE(r.contains(0xFFFFFFFF));
    EXPECT_TRUE(r.contains(1000000));
    EXPECT_TRUE(r.contains(1000000 + max_repaired_esis - 1));
    EXPECT_EQ(r.size(), max_repaired_esis);
}

}  // namespace
}  // namespace mirantel::linkcoding
