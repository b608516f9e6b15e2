/*
 * Checks the sender's estimators with hand-picked numbers: packet-number widening, the windowed
 * minimum RTT, RTT smoothing, loss rate and the repair ratio built on them. RedundancyControl
 * draws these together: update_ratio sets a base ratio from a LossEstimator, and frame_ratio
 * adjusts it for one frame with an RttEstimator. Time is passed into the calls in microseconds, so
 * the tests step it by hand. Order matters in two places: a loss estimate needs a reference point
 * before its first sample, and note_feedback has to precede update_ratio for the loss to count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "linkcoding/config.h"
#include "linkcoding/loss_estimator.h"
#include "linkcoding/packet_numbers.h"
#include "linkcoding/redundancy.h"
#include "linkcoding/rlc.h"
#include "linkcoding/rtt_estimator.h"

namespace mirantel::linkcoding {
namespace {

constexpr std::uint64_t wrap = std::uint64_t{1} << 32;

TEST(PacketNumbers, WidenedAgainstTheNextNumber) {
    struct Case {
        const char* name;
        std::uint64_t next;
        std::uint32_t wire;
        std::uint64_t sent, expected;
    };
    // The result is the highest number with these low 32 bits that is below `next`; the
    // next-expected variant also allows `next` itself, since everything sent may have arrived.
    // With next = 2^32 + 10, wire 10 means 10 as a sent number but 2^32 + 10 as an expected one.
    // In the first block there is nothing lower to fall back to, so the wire value comes back as
    // it is, even above `next`.
    const Case cases[] = {
        {"first block, sent", 10, 5, 5, 5},
        {"first block, at N", 10, 10, 10, 10},
        {"first block, never sent", 10, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        {"second block, below N", wrap + 10, 3, wrap + 3, wrap + 3},
        {"second block, at N", wrap + 10, 10, 10, wrap + 10},
        {"second block, just above N", wrap + 10, 11, 11, 11},
        {"second block, previous block's last", wrap + 10, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        {"N exactly 2^32", wrap, 0, 0, wrap},
        {"N exactly 2^32, last of block 0", wrap, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extend_sent_number(c.wire, c.next), c.sent) << c.name;
        EXPECT_EQ(extend_next_expected(c.wire, c.next), c.expected) << c.name;
    }
}

TEST(MinRttFilter, BucketsFillThenTheOldestIsReplaced) {
    MinRttFilter f(16000);  // buckets of 1000 µs
    EXPECT_EQ(f.min(), 0.0) << "no bucket yet";
    for (int i = 0; i < 16; ++i) f.update(5000.0 + i, i * 1000);
    EXPECT_EQ(f.min(), 5000.0);
    f.update(4000.0, 15999);  // 999 µs into the newest bucket: folded into it
    EXPECT_EQ(f.slots()[15].min, 4000.0);
    EXPECT_EQ(f.slots()[15].start, 15000);

    // 1000 µs after the newest start: a new bucket, in the slot of the oldest (start 0, not
    // yet expired at exactly W).
    f.update(9000.0, 16000);
    EXPECT_EQ(f.slots()[0].start, 16000);
    EXPECT_EQ(f.slots()[0].min, 9000.0);
    EXPECT_EQ(f.min(), 4000.0);

    // A bucket exactly W old is kept; one microsecond more and it expires.
    f.expire(17000);
    EXPECT_TRUE(f.slots()[1].valid);
    f.expire(17001);
    EXPECT_FALSE(f.slots()[1].valid);
    // 17001 is 1001 µs after the newest start, 16000, so this sample is not folded in and needs a
    // slot of its own.
    f.update(7000.0, 17001);
    EXPECT_EQ(f.slots()[1].start, 17001) << "the first free slot takes the new bucket";
}

TEST(MinRttFilter, KeepNewestModeNeverEmptiesTheFilter) {
    MinRttFilter f(16000);
    f.update(10.0, 0);
    f.update(20.0, 1000);
    // Both buckets are far older than 16000 µs. The newest survives although the other held the
    // lower value, so the minimum rises from 10 to 20.
    f.expire_keep_newest(100000);
    EXPECT_FALSE(f.slots()[0].valid);
    EXPECT_TRUE(f.slots()[1].valid);
    EXPECT_EQ(f.min(), 20.0);
    f.expire_keep_newest(200000);
    EXPECT_EQ(f.min(), 20.0) << "a lone bucket stays";
    // Plain expiry spares no bucket, and an empty filter reports 0, which must be read as no
    // minimum rather than as an RTT.
    f.expire(200000);
    EXPECT_EQ(f.min(), 0.0);
}

TEST(RttEstimator, SmoothsInTheGivenOrder) {
    RttEstimator rtt(10000000);
    EXPECT_FALSE(rtt.has_rtt());
    EXPECT_EQ(rtt.one_way_delay(), 0.0);
    rtt.add_sample(40000, 0, 1000);
    EXPECT_EQ(rtt.srtt(), 40000.0);
    EXPECT_EQ(rtt.rttvar(), 20000.0);
    EXPECT_EQ(rtt.one_way_delay(), 20000.0);
    // srtt = 7/8 x 40000 + 1/8 x 48000 = 41000, then rttvar = 3/4 x 20000 + 1/4 x |41000 - 48000|
    // = 16750. Updating rttvar first would use the old srtt and give 17000.
    rtt.add_sample(48000, 0, 2000);
    EXPECT_EQ(rtt.srtt(), 41000.0);
    EXPECT_EQ(rtt.rttvar(), 16750.0) << "rttvar uses the srtt just updated";
    EXPECT_EQ(rtt.latest_rtt(), 48000.0);
    EXPECT_EQ(rtt.min_rtt(), 40000.0);
}

TEST(RttEstimator, AckDelayIsTakenOffWithinItsCaps) {
    struct Case {
        const char* name;
        double earlier;  // an earlier sample setting the minimum; 0 for none
        double g;
        std::uint32_t ack_delay;
        double latest;
    };
    // The deduction is the smallest of the reported delay, 250 ms and g minus the minimum, so the
    // adjusted RTT does not drop below the minimum. With minimum 280000 and g 300000, only 20000
    // comes off. In the last case the minimum already includes g itself when the cap is worked
    // out, which leaves nothing to deduct.
    const Case cases[] = {
        {"capped at 250 ms", 20000, 300000, 1000000, 50000},
        {"capped at g - min", 280000, 300000, 1000000, 280000},
        {"the delay itself", 20000, 300000, 5000, 295000},
        {"no delay reported", 20000, 300000, 0, 300000},
        {"g is the minimum", 0, 300000, 1000000, 300000},
    };
    for (const Case& c : cases) {
        RttEstimator rtt(10000000);
        if (c.earlier > 0) rtt.add_sample(c.earlier, 0, 100);
        rtt.add_sample(c.g, c.ack_delay, 200);
        EXPECT_EQ(rtt.latest_rtt(), c.latest) << c.name;
        EXPECT_EQ(rtt.min_rtt(), c.earlier > 0 ? c.earlier : c.g) << c.name << ": the minimum takes the raw sample";
    }
}

// Reference point (0, 0), then a sample with `lost` of 10000 packets missing.
LossEstimator loss_of(std::uint32_t lost, std::uint16_t max_gap = 0) {
    LossEstimator loss;
    loss.update(0, 0, 0, 10000);
    loss.update(10000, 10000 - lost, max_gap, 10000);
    return loss;
}

TEST(LossEstimator, SamplesBetweenReferencePoints) {
    LossEstimator loss;
    loss.update(100, 100, 7, 50);
    EXPECT_FALSE(loss.valid()) << "next_expected beyond what was sent sets no reference";
    loss.update(100, 100, 7, 100);
    EXPECT_FALSE(loss.valid()) << "the first reference point gives no estimate";
    // 1000 expected and 996 received give 4 / 1000. The first estimate is taken as it is; the next
    // interval, with 100 of 1000 lost, is blended in with weight 0.1.
    loss.update(1100, 1096, 3, 1100);
    ASSERT_TRUE(loss.valid());
    EXPECT_DOUBLE_EQ(loss.loss_rate(), 0.004);
    EXPECT_EQ(loss.burst(), 3.0);
    loss.update(2100, 1096 + 900, 13, 2100);
    EXPECT_DOUBLE_EQ(loss.loss_rate(), 0.9 * 0.004 + 0.1 * 0.1);
    EXPECT_DOUBLE_EQ(loss.burst(), 0.9 * 3 + 0.1 * 13);
}

TEST(LossEstimator, IntervalsThatCannotBeLossAreIgnored) {
    struct Case {
        const char* name;
        std::uint64_t x;
        std::uint32_t r;
        std::uint64_t n;
        bool used;
        double rate;
    };
    const std::uint64_t x0 = 1000;
    // Close to the 32-bit end, so r0 + 32 wraps to 0x10; the difference modulo 2^32 is still 32,
    // half of the 64 expected.
    const std::uint32_t r0 = 0xFFFFFFF0;
    const Case cases[] = {
        {"received count wraps", x0 + 64, r0 + 32, x0 + 64, true, 0.5},
        {"more received than expected", x0 + 10, r0 + 20, x0 + 10, true, 0.0},
        {"count went backwards: a huge count, clamped", x0 + 10, r0 - 5, x0 + 10, true, 0.0},
        {"next_expected unchanged", x0, r0, x0 + 10, false, 0},
        {"next_expected backwards", x0 - 1, r0, x0 + 10, false, 0},
        {"beyond what was sent", x0 + 20, r0 + 20, x0 + 19, false, 0},
        {"a jump of 2^31", x0 + (std::uint64_t{1} << 31), r0, x0 + (std::uint64_t{1} << 31), false, 0},
        {"a jump of 2^31 - 1", x0 + (std::uint64_t{1} << 31) - 1, r0, x0 + (std::uint64_t{1} << 31), true, 1.0},
    };
    for (const Case& c : cases) {
        LossEstimator loss;
        loss.update(x0, r0, 0, x0);
        loss.update(c.x, c.r, 0, c.n);
        EXPECT_EQ(loss.valid(), c.used) << c.name;
        if (c.used) {
            EXPECT_DOUBLE_EQ(loss.loss_rate(), c.rate) << c.name;
        }
        // An ignored interval keeps the reference point: a later good one measures from it.
        loss.update(x0 + 100, r0 + 75, 0, x0 + 100);
        if (!c.used) {
            EXPECT_DOUBLE_EQ(loss.loss_rate(), 0.25) << c.name;
        }
    }
}

SenderSettings adaptive_settings(double repair_ratio = 0.2) {
    SenderSettings s;
    s.flags = RLC_FLAG_RETRANSMIT | RLC_FLAG_ADAPTIVE_RATIO;
    s.repair_ratio = repair_ratio;
    s.boost_rtt_fraction = 0.3;
    return s;
}

TEST(RedundancyControl, LowLossTurnsRepairOffAfterTwoSecondsAndOnlyRealLossTurnsItOn) {
    RedundancyControl control(adaptive_settings());
    struct Step {
        std::int64_t ms;
        std::uint32_t lost;  // of 10000
        double ratio;
    };
    const LossEstimator low = loss_of(19);
    const Step steps[] = {
        {0, 19, 0.2},     // low-loss period starts
        {1000, 19, 0.2},  //
        {2000, 19, 0.2},  // exactly 2 s: not yet
        {2050, 19, 0.0},  // first evaluation more than 2 s after
        {2100, 40, 0.0},  // 0.004: below the level that turns repair back on
        {2150, 19, 0.0},  // a new low-loss period; repair stays off
        {2200, 60, -1},   // 0.006: 2.5 x 0.006 + 0.02
    };
    ASSERT_LT(low.loss_rate(), 0.002);
    for (const Step& s : steps) {
        const std::int64_t now = s.ms * 1000;
        // Steps lie up to 1000 ms apart; without new feedback in each, the 500 ms freshness limit
        // would put the ratio back to the configured 0.2.
        control.note_feedback(now);
        // A new estimator per step keeps the rate free of smoothing from the step before.
        const LossEstimator loss = loss_of(s.lost);
        control.update_ratio(now, loss);
        const double expected = s.ratio >= 0 ? s.ratio : 2.5 * loss.loss_rate() + 0.02;
        EXPECT_EQ(control.ratio(), expected) << "at " << s.ms << " ms";
    }
    EXPECT_NEAR(control.ratio(), 0.035, 1e-12);
}

TEST(RedundancyControl, EvaluatesAtMostOncePer50Ms) {
    RedundancyControl control(adaptive_settings());
    control.note_feedback(1000000);
    control.update_ratio(1000000, loss_of(1000));  // 0.1: target 0.27
    EXPECT_NEAR(control.ratio(), 0.27, 1e-12);
    control.update_ratio(1049999, loss_of(2000));
    EXPECT_NEAR(control.ratio(), 0.27, 1e-12) << "within 50 ms: not evaluated";
    control.update_ratio(999999, loss_of(2000));
    EXPECT_NEAR(control.ratio(), 0.27, 1e-12) << "earlier than the last evaluation: not evaluated";
    control.note_feedback(1050000);
    control.update_ratio(1050000, loss_of(2000));
    EXPECT_EQ(control.ratio(), 0.5) << "0.52 capped";
}

TEST(RedundancyControl, StaleOrMissingFeedbackFallsBackToTheConfiguredRatio) {
    RedundancyControl control(adaptive_settings());
    control.update_ratio(0, loss_of(1000));
    EXPECT_EQ(control.ratio(), 0.2) << "no feedback seen";
    control.note_feedback(1000000);
    control.update_ratio(1500000, loss_of(1000));
    EXPECT_NEAR(control.ratio(), 0.27, 1e-12) << "exactly 500 ms old is still fresh";
    // The feedback is now 550001 µs old, and the call comes 50001 µs after the previous one, so
    // the 50 ms limit does not hide the fallback. The later calls keep 50 ms apart for the same
    // reason.
    control.update_ratio(1550001, loss_of(1000));
    EXPECT_EQ(control.ratio(), 0.2) << "older than 500 ms";
    control.note_feedback(9000000);
    control.update_ratio(1600001, loss_of(1000));
    EXPECT_NEAR(control.ratio(), 0.27, 1e-12) << "feedback stamped in the future counts as fresh";
    control.update_ratio(1650001, LossEstimator{});
    EXPECT_EQ(control.ratio(), 0.2) << "no loss estimate";
}

TEST(RedundancyControl, TargetCapAndHysteresis) {
    struct Case {
        const char* name;
        double repair_ratio, max_ratio;
        std::uint32_t lost;
        std::uint16_t burst;
        bool adaptive;
        double ratio;  // < 0: 2.5 x loss + 0.02 (+ 0.05 for bursts)
    };
    // With 1000 lost the target is 2.5 x 0.1 + 0.02 = 0.27. 700 lost gives 0.195, within 0.03 of
    // the current 0.2, so the ratio stays; 100 lost gives 0.045, far enough away to be taken. 5000
    // lost gives 1.27, cut to the larger of 0.5 and the configured ratio, and also to the maximum:
    // 0.5, 1.27 and 1.0 in the three cap cases.
    const Case cases[] = {
        {"target", 0.2, 8, 1000, 0, true, -1},
        {"burst above 2 adds 0.05", 0.2, 8, 1000, 3, true, -1},
        {"burst of exactly 2 adds nothing", 0.2, 8, 1000, 2, true, -1},
        {"lower target", 0.2, 8, 100, 0, true, -1},
        {"within 0.03: kept", 0.2, 8, 700, 0, true, 0.2},
        {"cap raised to 0.5", 0.2, 8, 5000, 0, true, 0.5},
        {"cap is the configured ratio", 2.0, 8, 5000, 0, true, -1},
        {"cap is the maximum", 2.0, 1.0, 5000, 0, true, 1.0},
        {"not adaptive", 0.2, 8, 5000, 0, false, 0.2},
    };
    for (const Case& c : cases) {
        SenderSettings s = adaptive_settings(c.repair_ratio);
        if (!c.adaptive) s.flags = RLC_FLAG_RETRANSMIT;
        RedundancyControl control(s);
        ASSERT_EQ(control.set_max_ratio(c.max_ratio), RLC_OK);
        control.note_feedback(0);
        const LossEstimator loss = loss_of(c.lost, c.burst);
        control.update_ratio(0, loss);
        const double target = 2.5 * loss.loss_rate() + 0.02 + (c.burst > 2 ? 0.05 : 0.0);
        EXPECT_NEAR(control.ratio(), c.ratio >= 0 ? c.ratio : target, 1e-12) << c.name;
    }
}

TEST(RedundancyControl, FrameRatioWithQueueDelayAndBoost) {
    struct Case {
        const char* name;
        double repair_ratio, boost;
        std::int64_t queue_limit;
        bool drop;
        std::vector<double> samples;  // RTT samples, in order
        std::int64_t t;
        double max_ratio, ratio;
    };
    // update_ratio is not called here, so the base is the configured ratio. The boost applies when
    // the RTT is at least 0.3 t: 80000 reaches 72000 for t = 240000 but not 90000 for t = 300000.
    // It can only raise the ratio, and the maximum still bounds the result.
    const Case cases[] = {
        {"plain", 0.2, 0, 0, false, {}, 240000, 8, 0.2},
        {"bounded by the maximum", 0.2, 0, 0, false, {}, 240000, 0.1, 0.1},
        {"boost when srtt >= 0.3 t", 0.2, 1.0, 0, false, {80000}, 240000, 8, 1.0},
        {"no boost when srtt < 0.3 t", 0.2, 1.0, 0, false, {80000}, 300000, 8, 0.2},
        {"no boost without an RTT", 0.2, 1.0, 0, false, {}, 1, 8, 0.2},
        {"boost never lowers", 0.6, 0.5, 0, false, {80000}, 1000, 8, 0.6},
        {"boost bounded by the maximum", 0.2, 1.0, 0, false, {80000}, 1000, 0.5, 0.5},
        // srtt 30000, min 20000: queueing 10000 is not above the limit; the boost then
        // compares the minimum RTT (20000 >= 0.3 x 60000).
        {"queue delay at the limit", 0.2, 1.0, 10000, true, {20000, 100000}, 60000, 8, 1.0},
        {"minimum RTT as the reference", 0.2, 1.0, 10000, true, {20000, 100000}, 70000, 8, 0.2},
        // srtt 42500, min 20000: queueing 22500.
        {"queue delay drops repair", 0.2, 1.0, 10000, true, {20000, 200000}, 60000, 8, 0.0},
        {"queue delay stops the boost", 0.2, 1.0, 10000, false, {20000, 200000}, 60000, 8, 0.2},
    };
    for (const Case& c : cases) {
        SenderSettings s = adaptive_settings(c.repair_ratio);
        // Queueing above the limit suppresses the boost even without the drop flag, leaving the
        // base ratio; with the flag the frame gets no repair at all.
        s.flags = c.drop ? RLC_FLAG_DROP_REPAIR_ON_QUEUE_DELAY : 0;
        s.boost_ratio = c.boost;
        s.queue_delay_limit_us = c.queue_limit;
        RedundancyControl control(s);
        ASSERT_EQ(control.set_max_ratio(c.max_ratio), RLC_OK);
        RttEstimator rtt(10000000);
        // Samples 20000 and 100000 give srtt = 7/8 x 20000 + 1/8 x 100000 = 30000 while the
        // minimum stays 20000; the difference is the queueing delay.
        for (double g : c.samples) rtt.add_sample(g, 0, 0);
        EXPECT_EQ(control.frame_ratio(c.t, rtt), c.ratio) << c.name;
    }
}

}  // namespace
}  // namespace mirantel::linkcoding
