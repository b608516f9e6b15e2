// The sender through its flat entry points, with chosen times: repair counts and spreading,
// RTT samples from feedback, acknowledgements, fast and timeout retransmission, feedback
// validation and determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "linkcoding/packet.h"
#include "linkcoding/rlc.h"
#include "linkcoding/lazy_handles.h"
#include "linkcoding/sender.h"

namespace mirantel::linkcoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t stream = 0x51AB0C01;
// In microseconds, like the send times and ticks here. A frame's deadline is its send time plus
// this value unless a test passes its own, and most expected numbers below are worked out from
// 240000.
constexpr std::uint64_t budget = 240000;

// The engine's record with a fixed stream, no repairs and immediate repairs unless changed.
RlcSenderConfig base_config() {
    // Zero first, so that a field not set below has a defined value when the record crosses the
    // flat interface.
    RlcSenderConfig c{};
    c.struct_size = sizeof c;
    c.symbol_size = 112;
    c.window_symbols = 8;
    c.field_degree = 8;
    c.density_threshold = 15;
    c.flow_id = 1;
    c.flags = RLC_FLAG_RETRANSMIT;
    c.stream_id = stream;
    c.retained_packets = 256;
    c.repair_ratio = 0;
    c.repair_spread = 0;
    // Does not act as a one-way delay before the first sample: the spread tests without an RTT
    // sample expect the whole 240000 budget to be available, not 240000 less half of this.
    c.initial_rtt_us = 80000;
    return c;
}

// What a test wants the receiver to report. Each member has a default, so a test names just the
// fields it cares about in a designated initializer. The range and repaired counts are not here
// because feedback_bytes takes them from the vectors.
struct FeedbackSpec {
    std::uint32_t largest = 0;
    std::uint32_t ack_delay = 0;
    std::uint32_t received = 0;
    std::uint32_t next_expected = 0;
    std::uint16_t max_gap = 0;
    std::vector<FeedbackRange> ranges = {};
    std::vector<std::uint32_t> repaired = {};
};

// Turns a spec into wire bytes. The counts and the buffer length come from the vector sizes, while
// the copy loops stop at the record's array limits, so a spec has to stay within those limits.
// Counts above the limit are made by patching the finished bytes, as the validation test does.
Bytes feedback_bytes(const FeedbackSpec& spec, std::uint32_t stream_id = stream) {
    Feedback fb{};
    fb.stream_id = stream_id;
    fb.largest_received = spec.largest;
    fb.ack_delay_us = spec.ack_delay;
    fb.received_count = spec.received;
    fb.next_expected = spec.next_expected;
    fb.max_gap = spec.max_gap;
    fb.range_count = static_cast<std::uint8_t>(spec.ranges.size());
    fb.repaired_count = static_cast<std::uint8_t>(spec.repaired.size());
    for (std::size_t i = 0; i < spec.ranges.size() && i < max_feedback_ranges; ++i) fb.ranges[i] = spec.ranges[i];
    for (std::size_t i = 0; i < spec.repaired.size() && i < max_feedback_repaired; ++i) fb.repaired[i] = spec.repaired[i];
    Bytes out(feedback_length(spec.ranges.size(), spec.repaired.size()));
    write_feedback(fb, out.data());
    return out;
}

// One emitted packet. Kind 1 is a source packet, 2 a repair and 3 a retransmission. The number is
// read from offset 5, behind the kind byte and the four bytes of stream id, and bytes keeps the
// whole packet, header included.
struct Packet {
    std::uint8_t kind;
    std::uint32_t number;
    Bytes bytes;
};

// Owns one sender handle for the length of a test. Calls go through the flat functions, while
// object() reaches the C++ object behind the handle so that tests can look at its state. Copying
// is deleted because two owners would destroy the same handle twice.
class Sender {
public:
    // EXPECT rather than ASSERT, since a fatal gtest assertion returns from the function and
    // cannot be used in a constructor.
    explicit Sender(const RlcSenderConfig& config) { EXPECT_EQ(rlc_sender_create(&config, &handle_), RLC_OK); }
    ~Sender() { rlc_sender_destroy(handle_); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    RlcSender& object() { return from_handle<SenderHandle>(handle_)->object(); }
    void* handle() { return handle_; }

    // Frame number i: `length` bytes of a pattern, due `budget` after now.
    std::int32_t send(std::uint32_t length, std::uint64_t now, std::uint64_t frame_budget = budget) {
        // A length of 0 is allowed and several tests use it; data() of the empty vector may then
        // be null.
        Bytes frame(length);
        // The pattern starts at 31 times the frame number, modulo 256, so frames sent close
        // together differ in content and a resent body can be matched to its frame.
        for (std::uint32_t b = 0; b < length; ++b) frame[b] = static_cast<std::uint8_t>(frames_ * 31 + b);
        ++frames_;
        return rlc_sender_send_adu(handle_, frame.data(), length, now + frame_budget, now);
    }
    std::int32_t feedback(const FeedbackSpec& spec, std::uint64_t now) {
        // Takes the sender's own stream id, so the feedback is never refused as belonging to
        // another stream. Tests of refused packets call the flat function with their own bytes
        // instead.
        const Bytes fb = feedback_bytes(spec, object().stream_id());
        return rlc_sender_input_feedback(handle_, fb.data(), static_cast<std::uint32_t>(fb.size()), now);
    }
    void tick(std::uint64_t now) { EXPECT_EQ(rlc_sender_tick(handle_, now), RLC_OK); }
    // Empties the output queue and returns the packets in the order they were polled. Tests also
    // call it just to throw away earlier packets, so that the next drain shows what one single
    // call produced.
    std::vector<Packet> drain() {
        std::vector<Packet> out;
        std::uint8_t buffer[2048];
        std::uint32_t length = 0;
        // Any status other than RLC_OK ends the loop, so the result holds what was polled before
        // it.
        while (rlc_sender_poll_packet(handle_, buffer, sizeof buffer, &length) == RLC_OK) {
            out.push_back({buffer[0], get_u32(buffer + 5), Bytes(buffer, buffer + length)});
        }
        return out;
    }

private:
    void* handle_ = nullptr;
    // Counts the send calls and seeds the pattern; it advances whatever status the call returns.
    std::uint32_t frames_ = 0;
};

std::size_t count_kind(const std::vector<Packet>& packets, std::uint8_t kind) {
    std::size_t n = 0;
    for (const Packet& p : packets) n += p.kind == kind;
    return n;
}

constexpr std::uint32_t two_symbol_frame = 150;  // 153 bytes with the prefix: 2 symbols of 112
// 63 bytes with the same 3-byte prefix, so 1 symbol.
constexpr std::uint32_t one_symbol_frame = 60;

// Each frame adds ratio x symbols to a running sum, and the whole part is paid out as repairs.
// With 0.2 and 2 symbols the sum grows by 0.4: 0.4, 0.8, 1.2 pays one and leaves 0.2, then 0.6,
// then 1.0 pays one and leaves 0. That gives 0, 0, 1, 0, 1, and the pattern repeats.
TEST(SendAdu, RepairCountsFollowTheAccumulator) {
    struct Case {
        const char* name;
        std::uint8_t field, dt;
        double ratio;
        std::uint32_t length;
        std::vector<std::size_t> repairs;
    };
    // The two GF(2) cases differ in the density threshold alone. At 15 every coefficient is 1, so
    // a second repair over the same window would be the same parity again and one is sent instead
    // of three. At 10 the coefficients vary and all three go out.
    const Case cases[] = {
        {"0.2 with 2-symbol frames", 8, 15, 0.2, two_symbol_frame, {0, 0, 1, 0, 1, 0, 0, 1, 0, 1}},
        {"0.5 with 1-symbol frames", 8, 15, 0.5, one_symbol_frame, {0, 1, 0, 1}},
        {"1.5 with 2-symbol frames", 8, 15, 1.5, two_symbol_frame, {3, 3, 3}},
        {"GF(2) parity: one repair is enough", 1, 15, 1.5, two_symbol_frame, {1, 1, 1}},
        {"GF(2) sparse", 1, 10, 1.5, two_symbol_frame, {3, 3, 3}},
        {"ratio 0", 8, 15, 0, two_symbol_frame, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        RlcSenderConfig config = base_config();
        config.field_degree = c.field;
        config.density_threshold = c.dt;
        config.repair_ratio = c.ratio;
        Sender s(config);
        for (std::size_t i = 0; i < c.repairs.size(); ++i) {
            ASSERT_EQ(s.send(c.length, 1000000 + i * 20000), RLC_OK) << c.name;
            const auto packets = s.drain();
            ASSERT_FALSE(packets.empty());
            EXPECT_EQ(packets[0].kind, 1) << c.name << ": the source packet goes first";
            EXPECT_EQ(count_kind(packets, 2), c.repairs[i]) << c.name << " frame " << i;
            // The total shows that nothing other than the source packet and the expected repairs
            // was emitted.
            EXPECT_EQ(packets.size(), 1 + c.repairs[i]) << c.name;
        }
    }
}

TEST(SendAdu, SpreadRepairsGoOutAtTheirTimes) {
    RlcSenderConfig config = base_config();
    config.repair_ratio = 1.0;
    config.repair_spread = 0.5;
    Sender s(config);
    const std::uint64_t now = 5000000;
    ASSERT_EQ(s.send(two_symbol_frame, now), RLC_OK);  // k = 2 over S = 0.5 x 240000
    EXPECT_EQ(s.drain().size(), 1u) << "only the source packet at once";
    EXPECT_EQ(s.object().schedule().size(), 2u);
    struct Step {
        std::uint64_t at;
        std::size_t repairs;
    };
    // S is 120000, so the two repairs are due at S/2 = 60000 and S = 120000. The steps probe one
    // microsecond before each time and the time itself: a repair goes out as soon as the tick
    // equals its time, and the last step shows that none goes out twice.
    const Step steps[] = {{59999, 0}, {60000, 1}, {119999, 0}, {120000, 1}, {500000, 0}};
    for (const Step& step : steps) {
        s.tick(now + step.at);
        const auto packets = s.drain();
        EXPECT_EQ(packets.size(), step.repairs) << "at now + " << step.at;
        EXPECT_EQ(count_kind(packets, 2), step.repairs);
    }
}

// Repairs are spread over repair_spread x (budget - one-way delay - mean age of the frames in
// flight), at most 1 s.
TEST(SendAdu, SpreadShrinksWithTheMeanAgeAndTheOneWayDelay) {
    struct Case {
        const char* name;
        double ratio, spread;
        std::vector<std::uint64_t> earlier;  // frames sent this long before, still in flight
        std::uint32_t srtt;                  // 0: no RTT sample
        std::uint64_t frame_budget;
        std::vector<std::int64_t> offsets;
    };
    // The mean age includes the new frame with age 0. One frame 20000 older gives a mean of 10000,
    // so 0.5 x 230000 = 115000; ages 40000, 20000 and 0 give 20000, so 110000. The one-way delay
    // is srtt / 2: 40000 takes off 20000, and 600000 takes off more than the budget, which leaves
    // a spread of 0. With seven repairs the second is at 2 x 100000 / 7 = 28571, not 2 x 14285 =
    // 28570, so the division comes last.
    const Case cases[] = {
        {"alone", 1.0, 0.5, {}, 0, budget, {120000}},
        {"two repairs", 2.0, 0.5, {}, 0, budget, {60000, 120000}},
        {"one frame 20 ms older", 1.0, 0.5, {20000}, 0, budget, {115000}},
        {"frames 20 and 40 ms older", 1.0, 0.5, {40000, 20000}, 0, budget, {110000}},
        {"one-way delay 20 ms", 1.0, 0.5, {}, 40000, budget, {110000}},
        {"the whole budget", 1.0, 1.0, {}, 0, budget, {240000}},
        {"at most 1 s", 1.0, 1.0, {}, 0, 5000000, {1000000}},
        {"no slack left", 1.0, 0.5, {}, 600000, budget, {0}},
        {"three over 120000: fractions dropped", 3.0, 0.5, {}, 0, budget, {40000, 80000, 120000}},
        {"seven over 100000", 7.0, 0.5, {}, 0, 200000, {14285, 28571, 42857, 57142, 71428, 85714, 100000}},
    };
    for (const Case& c : cases) {
        RlcSenderConfig config = base_config();
        config.repair_ratio = c.ratio;
        config.repair_spread = c.spread;
        config.flags = 0;
        Sender s(config);
        const std::uint64_t now = 10000000;
        if (c.srtt != 0) {
            // A frame long gone by now gives the RTT sample.
            ASSERT_EQ(s.send(0, now - 1000000), RLC_OK);
            // No ranges are given: naming the packet as the largest received is enough for an RTT
            // sample.
            ASSERT_EQ(s.feedback({.largest = 0}, now - 1000000 + c.srtt), RLC_OK);
        }
        // The ages are listed oldest first, so these frames go in with rising send times.
        for (std::uint64_t before : c.earlier) ASSERT_EQ(s.send(one_symbol_frame, now - before), RLC_OK);
        ASSERT_EQ(s.send(one_symbol_frame, now, c.frame_budget), RLC_OK);
        std::vector<std::int64_t> offsets;
        for (const auto& e : s.object().schedule().entries()) {
            // Earlier frames put repairs into the schedule too. Their deadlines differ from the
            // new frame's, which is how its own entries are picked out.
            if (e.deadline == static_cast<std::int64_t>(now + c.frame_budget)) offsets.push_back(e.send_at - now);
        }
        // Sorted so that the comparison does not depend on the order in which the schedule holds
        // its entries.
        std::sort(offsets.begin(), offsets.end());
        EXPECT_EQ(offsets, c.offsets) << c.name;
    }
}

TEST(SendAdu, ScheduledRepairsPastTheirDeadlineOrWindowAreDropped) {
    struct Case {
        const char* name;
        std::uint64_t tick_at;  // after the frame
        std::uint32_t srtt;     // 0: no RTT sample
        std::size_t repairs;
    };
    // The two repairs are due 60000 and 120000 after the frame, so both are overdue at each of
    // these ticks and only the deadline and the window decide. An srtt of 4000 means a one-way
    // delay of 2000: at 239000 a repair would arrive at 241000, past 240000, while at 237000 it
    // arrives at 239000, in time.
    const Case cases[] = {
        {"both due, deadline not reached", budget - 1, 0, 2},
        {"both due at the deadline", budget, 0, 0},
        {"window expired by the one-way delay", budget - 1000, 4000, 0},
        {"one-way delay still leaves time", budget - 3000, 4000, 2},
    };
    for (const Case& c : cases) {
        RlcSenderConfig config = base_config();
        config.repair_ratio = 1.0;
        config.repair_spread = 0.5;
        config.flags = 0;
        Sender s(config);
        std::uint64_t now = 1000000;
        if (c.srtt != 0) {
            ASSERT_EQ(s.send(0, now - c.srtt), RLC_OK);  // packet 0, acknowledged one srtt later
            ASSERT_EQ(s.feedback({.largest = 0, .ranges = {{0, 1}}}, now), RLC_OK);
            ASSERT_EQ(s.object().rtt().srtt(), c.srtt);
            s.tick(now + budget);  // its own repairs and window leave
            s.drain();
        }
        ASSERT_EQ(s.send(two_symbol_frame, now), RLC_OK);
        s.drain();
        s.tick(now + c.tick_at);
        EXPECT_EQ(count_kind(s.drain(), 2), c.repairs) << c.name;
        // Repairs that were too late are removed, not kept for a later tick.
        EXPECT_TRUE(s.object().schedule().empty()) << c.name;
    }
}

// Checks the smoothing by hand. The first sample, 41000 - 1000 = 40000, sets srtt to itself and
// rttvar to half of it. The second, 98000 - 50000 = 48000, gives srtt = 7/8 x 40000 + 1/8 x 48000
// = 41000. The deviation is then taken from the updated srtt: 3/4 x 20000 + 1/4 x 7000 = 16750.
// Using the old srtt would give 17000.
TEST(Feedback, RttSamplesOnePerPacketNumber) {
    Sender s(base_config());
    ASSERT_EQ(s.send(10, 1000), RLC_OK);   // packet 0
    ASSERT_EQ(s.send(10, 50000), RLC_OK);  // packet 1
    ASSERT_EQ(s.feedback({.largest = 0}, 41000), RLC_OK);
    EXPECT_EQ(s.object().rtt().srtt(), 40000.0);
    EXPECT_EQ(s.object().rtt().rttvar(), 20000.0);
    ASSERT_EQ(s.feedback({.largest = 1}, 98000), RLC_OK);
    EXPECT_EQ(s.object().rtt().srtt(), 41000.0);
    EXPECT_EQ(s.object().rtt().rttvar(), 16750.0);
    ASSERT_EQ(s.feedback({.largest = 1}, 200000), RLC_OK);
    EXPECT_EQ(s.object().rtt().srtt(), 41000.0) << "the second feedback naming packet 1 gives no sample";
    ASSERT_EQ(s.feedback({.largest = 7}, 200000), RLC_OK);
    EXPECT_EQ(s.object().rtt().latest_rtt(), 48000.0) << "a packet never sent gives no sample";

    Sender delayed(base_config());
    ASSERT_EQ(delayed.send(10, 0), RLC_OK);
    ASSERT_EQ(delayed.feedback({.largest = 0, .ack_delay = 10000}, 30000), RLC_OK);
    EXPECT_EQ(delayed.object().rtt().latest_rtt(), 30000.0) << "the first sample is the minimum: no delay taken off";
}

TEST(Feedback, LossEstimateSteersTheRatioOfLaterFrames) {
    RlcSenderConfig config = base_config();
    config.flags = RLC_FLAG_ADAPTIVE_RATIO;
    config.repair_ratio = 0.2;
    config.repair_spread = 0.5;
    Sender s(config);
    std::uint64_t now = 1000000;
    for (int i = 0; i < 100; ++i, now += 1000) ASSERT_EQ(s.send(10, now), RLC_OK);
    s.drain();
    ASSERT_EQ(s.feedback({.largest = 49, .received = 50, .next_expected = 50}, now), RLC_OK);
    // Since the feedback before, 50 more packet numbers were expected and 40 more packets arrived,
    // so 10 of 50 were lost: 0.2. The burst estimate of 3 comes from max_gap.
    ASSERT_EQ(s.feedback({.largest = 99, .received = 90, .next_expected = 100, .max_gap = 3}, now), RLC_OK);
    EXPECT_DOUBLE_EQ(s.object().loss().loss_rate(), 0.2);
    EXPECT_EQ(s.object().loss().burst(), 3.0);
    EXPECT_EQ(s.object().ratio(), 0.2) << "steered by the next evaluation, not by the feedback";
    // This frame is sent late enough after the feedback for the ratio to be evaluated again.
    ASSERT_EQ(s.send(10, now + 50000), RLC_OK);
    EXPECT_EQ(s.object().ratio(), 0.5) << "2.5 x 0.2 + 0.02 + 0.05, capped at 0.5";
}

TEST(Feedback, AcknowledgementRangesAndValidation) {
    Sender s(base_config());
    for (std::uint64_t i = 0; i < 10; ++i) ASSERT_EQ(s.send(10, 1000 + i), RLC_OK);
    s.drain();
    // Takes a fresh snapshot of the retained packet numbers at each call, so states before and
    // after a feedback can be compared.
    auto retained = [&] {
        std::set<std::uint64_t> pns;
        for (const auto& [pn, entry] : s.object().retained().entries()) pns.insert(pn);
        return pns;
    };
    // Ranges a receiver can never have seen are skipped; the rest of the packet still counts.
    ASSERT_EQ(s.feedback({.largest = 9, .ranges = {{8, 3}, {10, 1}, {5, 0}, {6, 2}, {2, 1}}}, 5000), RLC_OK);
    // One past the highest acknowledged packet, which is 7.
    EXPECT_EQ(s.object().largest_acked_end(), 8u);
    // 2, 6 and 7 acknowledged; 0, 1, 3 and 4 (3 or more below the acknowledged 7) resent as
    // 10 to 13; 5 waits for its time; 8 and 9 are not covered.
    EXPECT_EQ(retained(), (std::set<std::uint64_t>{5, 8, 9, 10, 11, 12, 13}));

    // Serves twice: the broken packets below are made from it, and at the end it is sent unchanged
    // to show that the sender still accepts it after all the refusals.
    Bytes good = feedback_bytes({.largest = 9, .ranges = {{5, 1}}, .repaired = {77}});
    struct Case {
        const char* name;
        Bytes packet;
        std::int32_t status;
    };
    Bytes extra = good;
    extra.push_back(0);
    Bytes n33 = feedback_bytes({.ranges = std::vector<FeedbackRange>(32, {0, 1})});
    // Offset 23 holds the range count and offset 24 the repaired count. The packet is then grown
    // to the length that 33 entries need, so that the length agrees with the count and only the
    // limit on the count can refuse it.
    n33[23] = 33;
    n33.resize(feedback_length(33, 0), 0);
    Bytes m33 = feedback_bytes({.repaired = std::vector<std::uint32_t>(32, 1)});
    m33[24] = 33;
    m33.resize(feedback_length(0, 33), 0);
    Bytes wrong_kind = good;
    wrong_kind[0] = 1;
    // Malformed bytes give RLC_INVALID, while a well-formed packet that names another stream gives
    // RLC_STALE. The 24-byte case ends before the repaired count at offset 24, so even the fixed
    // part is incomplete.
    const Case cases[] = {
        {"n = 33", n33, RLC_INVALID},
        {"m = 33", m33, RLC_INVALID},
        {"a byte too many", extra, RLC_INVALID},
        {"a byte too few", Bytes(good.begin(), good.end() - 1), RLC_INVALID},
        {"24 bytes", Bytes(good.begin(), good.begin() + 24), RLC_INVALID},
        {"kind 1", wrong_kind, RLC_INVALID},
        {"another stream", feedback_bytes({.largest = 9, .ranges = {{5, 1}}}, stream + 1), RLC_STALE},
    };
    const auto before = retained();
    for (const Case& c : cases) {
        EXPECT_EQ(rlc_sender_input_feedback(s.handle(), c.packet.data(), static_cast<std::uint32_t>(c.packet.size()),
                                            6000),
                  c.status)
            << c.name;
        EXPECT_EQ(retained(), before) << c.name << " changed nothing";
        // 77 is in the repaired list of the packets derived from the good one, so finding it here
        // would mean that a refused packet had been partly applied.
        EXPECT_FALSE(s.object().repaired().contains(77)) << c.name;
    }
    EXPECT_EQ(rlc_sender_input_feedback(s.handle(), good.data(), static_cast<std::uint32_t>(good.size()), 6000),
              RLC_OK);
    EXPECT_EQ(retained().count(5), 0u);
    EXPECT_TRUE(s.object().repaired().contains(77));
}

// Packet 0 gives an RTT of 80000 (threshold 1.125 x 80000 = 90000, too late with 40000 left);
// packets 1 to 5 go out at 99000 + 1000 i; feedback then acknowledges packet 5 alone, so 1 and
// 2 are 3 or more below it.
TEST(Feedback, FastRetransmissionBelowTheAcknowledgedEdge) {
    struct Case {
        const char* name;
        std::uint64_t at;
        std::vector<std::uint32_t> repaired = {};  // frame ESIs reported rebuilt
        std::vector<std::uint64_t> resent;    // old packet numbers, in order
        std::vector<std::uint64_t> kept;      // still retained under their old numbers
    };
    // Packet 3 went out at 102000, so 192000 is exactly 90000 later and not enough; 192001 is.
    // Packet 4 went out 1000 after it. In the last case packets 1 and 2 are due at 340000 and
    // 341000, with 39000 and 40000 left at 301000, so they are dropped without being resent;
    // packet 3 has 41000 left and still goes.
    const Case cases[] = {
        {"3 below: at once", 105000, {}, {1, 2}, {3, 4}},
        {"2 below: not at 1.125 RTT", 192000, {}, {1, 2}, {3, 4}},
        {"2 below: after 1.125 RTT", 192001, {}, {1, 2, 3}, {4}},
        {"1 below: not at 1.125 RTT", 193000, {}, {1, 2, 3}, {4}},
        {"1 below: after 1.125 RTT", 193001, {}, {1, 2, 3, 4}, {}},
        {"the frame of packet 2 was rebuilt", 105000, {2}, {1}, {3, 4}},
        {"too late to help: 40000 left or less", 301000, {}, {3, 4}, {}},
    };
    for (const Case& c : cases) {
        Sender s(base_config());
        ASSERT_EQ(s.send(10, 0), RLC_OK);
        ASSERT_EQ(s.feedback({.largest = 0, .ranges = {{0, 1}}}, 80000), RLC_OK);
        std::vector<Bytes> bodies;
        for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_EQ(s.send(10, 100000 + (i - 1) * 1000), RLC_OK);
        // Packet 0 has not been drained yet, so it comes first here and bodies[n] is the body of
        // packet n.
        for (const Packet& p : s.drain()) bodies.emplace_back(p.bytes.begin() + common_header_len, p.bytes.end());
        ASSERT_EQ(bodies.size(), 6u);

        // Naming packet 0 as the largest again gives no new RTT sample, which keeps the threshold
        // at 90000. The range may lie above the largest received: packet 5 was sent, and that is
        // enough for it to count.
        ASSERT_EQ(s.feedback({.largest = 0, .ranges = {{5, 1}}, .repaired = c.repaired}, c.at), RLC_OK);
        const auto packets = s.drain();
        ASSERT_EQ(packets.size(), c.resent.size()) << c.name;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].kind, 3) << c.name;
            // A resent packet takes the next free number, here from 6 on, while its body stays the
            // same byte for byte. The retained entry moves to the new number.
            EXPECT_EQ(packets[i].number, 6 + i) << c.name;
            EXPECT_EQ(Bytes(packets[i].bytes.begin() + common_header_len, packets[i].bytes.end()), bodies[c.resent[i]])
                << c.name;
            const RetainedPacket* moved = s.object().retained().find(6 + i);
            ASSERT_NE(moved, nullptr) << c.name;
            EXPECT_EQ(moved->last_sent_us, static_cast<std::int64_t>(c.at));
            EXPECT_EQ(moved->retransmissions, 1) << "counted: the count follows the packet";
        }
        std::vector<std::uint64_t> kept;
        for (const auto& [pn, entry] : s.object().retained().entries()) {
            // Numbers from 6 on are the resent copies, which were checked above.
            if (pn < 6) kept.push_back(pn);
        }
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

TEST(Feedback, AtMost64FastRetransmissionsPerFeedback) {
    Sender s(base_config());
    for (std::uint64_t i = 0; i < 100; ++i) ASSERT_EQ(s.send(10, 1000 + i), RLC_OK);
    s.drain();
    // The acknowledged edge is packet 99, so packets 0 to 96 are 3 or more below it: 97 lost. The
    // first 64 go out as 100 and up. The 100 source frames of equal size sent just before leave
    // room for all 97 in the retransmission budget.
    ASSERT_EQ(s.feedback({.largest = 99, .ranges = {{99, 1}}}, 3000), RLC_OK);
    const auto first = s.drain();
    EXPECT_EQ(count_kind(first, 3), 64u);
    EXPECT_EQ(first.front().number, 100u);
    // The same feedback again finds only packets 64 to 96 below the edge, because the copies
    // numbered from 100 lie above it.
    ASSERT_EQ(s.feedback({.largest = 99, .ranges = {{99, 1}}}, 3001), RLC_OK);
    EXPECT_EQ(count_kind(s.drain(), 3), 97u - 64u) << "the rest (packets 64 to 96) on the next feedback";
}

// srtt 80000 and rttvar 40000: base = 80000 + 160000 + 25000 = 265000.
TEST(Tick, TimeoutRetransmissionBacksOffAndStopsAfterThree) {
    Sender s(base_config());
    ASSERT_EQ(s.send(10, 0), RLC_OK);
    ASSERT_EQ(s.feedback({.largest = 0, .ranges = {{0, 1}}}, 80000), RLC_OK);
    ASSERT_EQ(s.send(10, 100000, 100000000), RLC_OK);  // packet 1, due in 100 s
    s.drain();
    struct Step {
        std::uint64_t at;
        bool resent;
    };
    // The wait counts from the last sending and doubles each time: 265000 after 100000, then
    // 530000 after 365000, then 1060000 after 895000. The next would be 2120000 after 1955000, but
    // by then the packet has been resent three times and stays quiet. The two steps one
    // microsecond early show that the wait is exact.
    const Step steps[] = {
        {100000 + 265000 - 1, false}, {365000, true},  {365000 + 530000 - 1, false}, {895000, true},
        {895000 + 1060000, true},     {1955000 + 2120000, false}, {50000000, false},
    };
    for (const Step& step : steps) {
        // A frame of the same size shortly before, gone by its deadline at the tick: the stream
        // keeps sending, so the budget has room for the retransmission.
        ASSERT_EQ(s.send(10, step.at - 2000, 1000), RLC_OK);
        s.drain();
        s.tick(step.at);
        const auto packets = s.drain();
        ASSERT_EQ(packets.size(), step.resent ? 1u : 0u) << "at " << step.at;
        if (step.resent) {
            EXPECT_EQ(packets[0].kind, 3);
        }
    }
    const auto& entries = s.object().retained().entries();
    // The frames sent before each step have passed their deadlines, so the one entry left is the
    // packet under test, now under the number of its last copy.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->second.retransmissions, 3);

    // Nor does fast retransmission send it again: three times is its life's share.
    const std::uint64_t pn = entries.begin()->first;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s.send(10, 50000000 + i), RLC_OK);
    s.drain();
    // Naming packet 0 again: no new RTT sample, so the timeout base stays 265000.
    ASSERT_EQ(s.feedback({.largest = 0, .ranges = {{static_cast<std::uint32_t>(pn + 1), 3}}}, 50001000), RLC_OK);
    EXPECT_TRUE(s.drain().empty());
    EXPECT_EQ(s.object().retained().find(pn), nullptr) << "dropped: it will never be sent again";
}

// A receiver that acknowledges only its newest packet, over and over: every older packet is
// "lost" at each feedback, the ones resent too. Each goes out again at most three times, and
// at any moment the bytes resent over the last second stay within the source bytes sent in it.
TEST(Feedback, AcknowledgingOnlyTheNewestDrawsABoundedAmount) {
    Sender s(base_config());
    ASSERT_EQ(s.send(10, 0), RLC_OK);
    struct Sent {
        std::uint64_t at;
        bool again;
        std::size_t bytes;
    };
    std::vector<Sent> sent = {{0, false, s.drain().at(0).bytes.size() - common_header_len}};
    ASSERT_EQ(s.feedback({.largest = 0, .ranges = {{0, 1}}}, 80000), RLC_OK);
    std::map<Bytes, int> times_resent;
    std::uint32_t newest = 0;
    // Steps of 10 ms: a frame every 20 ms until 1.5 s, a feedback every 60 ms throughout. The 10 s
    // budget keeps the frames from expiring, so only the retransmission limits hold the sender
    // back.
    for (std::uint64_t now = 100000; now < 3000000; now += 10000) {
        if (now < 1500000 && now % 20000 == 0) {   // 50 frames a second for 1.4 s, then silence
            ASSERT_EQ(s.send(10, now, 10000000), RLC_OK);
        }
        if (now % 60000 == 0) {   // between two feedbacks, every packet but the newest goes unnamed
            ASSERT_EQ(s.feedback({.largest = 0, .ranges = {{newest, 1}}}, now), RLC_OK);
        }
        s.tick(now);
        for (const Packet& p : s.drain()) {
            newest = std::max(newest, p.number);
            // The body identifies a frame across retransmissions, because a resent packet gets a
            // new number and keeps its body.
            const Bytes body(p.bytes.begin() + common_header_len, p.bytes.end());
            sent.push_back({now, p.kind == 3, body.size()});
            if (p.kind == 3) ++times_resent[body];
        }
    }
    ASSERT_FALSE(times_resent.empty()) << "lost packets are still resent";
    for (const auto& [body, times] : times_resent) EXPECT_LE(times, 3);
    for (const Sent& last : sent) {
        std::size_t source_bytes = 0, resent_bytes = 0;
        for (const Sent& e : sent) {
            // Counts the second that ends at this packet. A packet sent exactly one second earlier
            // no longer belongs to it, the same boundary the budget uses.
            if (e.at > last.at || e.at + 1000000 <= last.at) continue;
            (e.again ? resent_bytes : source_bytes) += e.bytes;
        }
        EXPECT_LE(resent_bytes, source_bytes) << "the second up to " << last.at;
    }
}

TEST(Tick, AtMostFourTimeoutRetransmissionsAndCleanUpAtTheDeadline) {
    Sender s(base_config());
    ASSERT_EQ(s.send(10, 0), RLC_OK);
    ASSERT_EQ(s.feedback({.largest = 0, .ranges = {{0, 1}}}, 80000), RLC_OK);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(s.send(10, 100000, 1000000), RLC_OK);  // due at 1100000
    s.drain();
    s.tick(365000);
    EXPECT_EQ(count_kind(s.drain(), 3), 4u);
    // A second tick at the same time sends the two that were left over. The four just resent count
    // their wait from 365000 and are not due again.
    s.tick(365000);
    EXPECT_EQ(count_kind(s.drain(), 3), 2u);
    // Resending moves an entry to a new number and does not add one, so six frames still make six
    // entries.
    EXPECT_EQ(s.object().retained().size(), 6u);
    s.tick(1100000);
    EXPECT_EQ(s.object().retained().size(), 0u) << "gone at their deadline";
    EXPECT_TRUE(s.drain().empty());
}

TEST(Tick, TimeoutRetransmissionSkipsRebuiltAndLateFrames) {
    Sender s(base_config());
    ASSERT_EQ(s.send(10, 0), RLC_OK);
    ASSERT_EQ(s.feedback({.largest = 0, .ranges = {{0, 1}}}, 80000), RLC_OK);
    ASSERT_EQ(s.send(10, 100000, 1000000), RLC_OK);           // packet 1, ESI 1, rebuilt
    ASSERT_EQ(s.send(10, 100000, 265000 + 40000), RLC_OK);    // packet 2: 40000 left at 365000
    ASSERT_EQ(s.send(10, 100000, 265000 + 40001), RLC_OK);    // packet 3: 40001 left
    s.drain();
    // Reports frame ESI 1 as rebuilt without acknowledging packet 1, so only the repaired list can
    // keep it from being resent.
    ASSERT_EQ(s.feedback({.largest = 0, .repaired = {1}}, 90000), RLC_OK);
    s.tick(365000);
    const auto packets = s.drain();
    ASSERT_EQ(packets.size(), 1u);
    // The last four bytes of the packet hold the frame's ESI. The packet number cannot tell which
    // frame this is, since the resent copy has a new one.
    EXPECT_EQ(get_u32(packets[0].bytes.data() + packets[0].bytes.size() - 4), 3u) << "packet 3's frame";
    // Just the resent copy remains: the rebuilt frame and the one with exactly 40000 left were
    // dropped, not kept for another try.
    EXPECT_EQ(s.object().retained().size(), 1u);
}

TEST(SendAdu, WindowExpiresByTheOneWayDelay) {
    Sender s(base_config());
    ASSERT_EQ(s.send(0, 0), RLC_OK);
    ASSERT_EQ(s.feedback({.largest = 0, .ranges = {{0, 1}}}, 200000), RLC_OK);  // one-way delay 100000
    ASSERT_EQ(s.send(10, 300000, 150000), RLC_OK);  // due at 450000
    EXPECT_EQ(s.object().window().count(), 1u) << "the first frame (due 240000) left at 300000 + 100000";
    ASSERT_EQ(s.send(10, 350000), RLC_OK);
    EXPECT_EQ(s.object().window().count(), 1u) << "due 450000 <= 350000 + 100000: expired";
    // Due at 450001, one microsecond past 350000 + 100000, so it counts beside the frame due at
    // 590000.
    ASSERT_EQ(s.send(10, 350000, 100001), RLC_OK);
    EXPECT_EQ(s.object().window().count(), 2u);
}

// The same calls at the same times give the same bytes, repairs, retransmissions and all.
TEST(Determinism, TwoSendersEmitIdenticalStreams) {
    RlcSenderConfig config = base_config();
    config.flags = RLC_FLAG_RETRANSMIT | RLC_FLAG_ADAPTIVE_RATIO;
    config.repair_ratio = 0.2;
    config.repair_spread = 0.5;
    // Runs the whole scenario on a new sender and returns its packets without the stream id, so
    // that runs with different ids can be compared directly.
    auto run = [&](std::uint32_t stream_id) {
        RlcSenderConfig c = config;
        c.stream_id = stream_id;
        Sender s(c);
        EXPECT_EQ(rlc_sender_set_max_ratio(s.handle(), 0.5), RLC_OK);
        std::vector<Bytes> out;
        std::uint32_t received = 0;
        for (std::uint64_t i = 0; i < 400; ++i) {
            // The jitter is below 3000, so two frames are at least 17001 apart. The feedback comes
            // at most 15010 after its frame, so time never runs backwards in this scenario.
            const std::uint64_t now = 1000000 + i * 20000 + (i * 7919) % 3000;
            EXPECT_EQ(s.send(static_cast<std::uint32_t>(20 + (i * 37) % 200), now), RLC_OK);
            s.tick(now + 1000);
            if (i % 4 == 3) {
                // Every fifth packet lost; acknowledge the rest as runs, newest first.
                const std::uint32_t next = static_cast<std::uint32_t>(s.object().next_packet_number());
                FeedbackSpec fb{.largest = next - 1, .ack_delay = 500, .next_expected = next,
                                .max_gap = static_cast<std::uint16_t>(i % 3)};
                // Each range covers the four packets below end, and the one under them is left out
                // as lost. With next = 20 the ranges are 16 to 19, 11 to 14 and 6 to 9, and
                // packets 15, 10 and 5 go missing. The test end > 5 also keeps the unsigned
                // subtraction from wrapping.
                for (std::uint32_t end = next; end > 5 && fb.ranges.size() < 6; end -= 5) {
                    fb.ranges.push_back({end - 4, 4});
                }
                received += static_cast<std::uint32_t>(fb.ranges.size() * 4);
                fb.received = received;
                if (i % 40 == 3) fb.repaired = {static_cast<std::uint32_t>(i)};
                EXPECT_EQ(s.feedback(fb, now + 15000 + i % 11), RLC_OK);
            }
            for (Packet& p : s.drain()) {
                p.bytes.erase(p.bytes.begin() + 1, p.bytes.begin() + 5);  // compare without the stream id
                out.push_back(std::move(p.bytes));
            }
        }
        return out;
    };
    const auto a = run(0x01020304);
    const auto b = run(0x01020304);
    const auto c = run(0x0A0B0C0D);
    std::size_t kinds[4] = {};
    // Kinds 1 to 3 keep their value under the mask, which holds the index inside the array.
    for (const Bytes& p : a) ++kinds[p[0] & 3];
    EXPECT_GT(kinds[2], 0u) << "repairs";
    EXPECT_GT(kinds[3], 0u) << "retransmissions";
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c) << "the stream id changes nothing else";
    // Pinned, so that every compiler and build type emits this very stream (the floating-point
    // steps decide which frames get repairs).
    std::uint64_t digest = 0xcbf29ce484222325;  // FNV-1a over the packets and their lengths
    for (const Bytes& p : a) {
        for (std::uint8_t byte : p) digest = (digest ^ byte) * 0x100000001b3;
        // The length goes in as well, so the same bytes cut into packets at other places give
        // another digest.
        digest = (digest ^ p.size()) * 0x100000001b3;
    }
    // 400 of these are the source packets, one for each frame; the other 221 are repairs and
    // retransmissions. A change in when or what the sender emits shows up here or in the digest,
    // so these two values change only together with an intended change of the stream.
    EXPECT_EQ(a.size(), 621u);
    EXPECT_EQ(digest, 3757785949363006125u);
}

}  // namespace
}  // namespace mirantel::linkcoding
