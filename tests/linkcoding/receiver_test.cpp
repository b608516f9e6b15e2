// The receiver through its flat entry points: stream adoption, packet-number jumps,
// acknowledgement ranges, feedback timing and staging, delivery and back-pressure. Packets are
// built with the encoder and the packet builders, at chosen times.
#include "linkcoding/lazy_handles.h"
#include "linkcoding/receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "linkcoding/encoder.h"
#include "linkcoding/packet.h"
#include "linkcoding/rlc.h"
#include "proto/link_pair.h"

namespace mirantel::linkcoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Times are in microseconds.
constexpr std::uint64_t ms = 1000;

// One peer sender's stream, made by hand: frames through an encoding window, packets numbered
// in the order the test builds them.
struct Stream {
    std::uint32_t id;
    EncodingWindow window;
    // Runs separately from the symbol numbers (ESIs) of the window. A test can raise it to fake a
    // jump, and a packet that is built but not delivered still uses up its number, which is how
    // losses are made.
    std::uint32_t next_number = 0;

    // The values are symbol size 112, window 16, field degree 8, density 15 and the first ESI.
    // Symbol size and field degree have to suit the receiver's configuration for its decoder to
    // use these packets.
    explicit Stream(std::uint32_t stream_id, std::uint32_t first_esi = 0) : id(stream_id) {
        window.configure({112, 16, 8, 15, first_esi, 0});
    }
    // A frame takes 3 bytes besides its content, so the 10-byte frames used in most tests fill one
    // symbol each and advance the ESI by one.
    Bytes source(std::size_t length, std::uint8_t fill = 0x5A) {
        const Bytes frame(length, fill);
        Bytes body, packet;
        EXPECT_EQ(window.encode_frame(1, frame.data(), static_cast<std::uint32_t>(length), 1 << 30, body), RLC_OK);
        build_coded_packet(PacketKind::source, id, next_number++, body, packet);
        return packet;
    }
    // Combines the symbols now in the window, including those of packets the test has dropped, so
    // it can stand in for a single missing one.
    Bytes repair() {
        Bytes body, packet;
        EXPECT_EQ(window.make_repair(1, body), RLC_OK);
        build_coded_packet(PacketKind::repair, id, next_number++, body, packet);
        return packet;
    }
    // Reuses a packet with another packet number.
    static Bytes renumbered(Bytes packet, std::uint32_t number) {
        // Bytes 5 to 8 hold the packet number. The body is untouched, so the ESI stays the same,
        // and the argument is a copy, so the caller's packet keeps its own number.
        put_u32(packet.data() + 5, number);
        return packet;
    }
};

class ReceiverTest : public testing::Test {
protected:
    void SetUp() override {
        const RlcReceiverConfig c = voice_receiver_config(default_link_mode);
        // A fatal failure here skips the test body, while TearDown still runs and is given a null
        // handle.
        ASSERT_EQ(rlc_receiver_create(&c, &handle_), RLC_OK);
    }
    void TearDown() override { rlc_receiver_destroy(handle_); }

    RlcReceiver& object() { return from_handle<ReceiverHandle>(handle_)->object(); }
    std::int32_t input(const Bytes& p, std::uint64_t now) {
        return rlc_receiver_input(handle_, p.data(), static_cast<std::uint32_t>(p.size()), now);
    }
    // The due feedback packet, parsed, or false.
    bool feedback(std::uint64_t now, Feedback& out, std::uint32_t stream) {
        std::uint8_t buffer[512];
        std::uint32_t length = 0;
        const std::int32_t st = rlc_receiver_poll_feedback(handle_, now, buffer, sizeof buffer, &length);
        // Only RLC_NONE means that nothing is due. Any other unexpected status is recorded as a
        // failure and still returns true. A successful call also consumes the feedback, so asking
        // again at the same time normally finds none.
        if (st == RLC_NONE) return false;
        EXPECT_EQ(st, RLC_OK);
        EXPECT_EQ(parse_feedback({buffer, length}, stream, out), RLC_OK);
        return true;
    }
    // Returns only the descriptions, in delivery order; the contents are overwritten from one
    // frame to the next. The buffer must hold the largest frame in these tests, because the loop
    // also ends when a frame does not fit.
    std::vector<RlcAduInfo> drain() {
        std::vector<RlcAduInfo> out;
        std::uint8_t buffer[4096];
        RlcAduInfo info{};
        info.struct_size = 16;
        while (rlc_receiver_poll_adu(handle_, &info, buffer, sizeof buffer) == RLC_OK) out.push_back(info);
        return out;
    }

    void* handle_ = nullptr;
};

TEST_F(ReceiverTest, NewStreamIsAdoptedOnItsThirdDistinctPacket) {
    Stream a(0xA), b(0xB);
    ASSERT_EQ(input(a.source(10), 0), RLC_USED) << "the first stream is adopted silently";
    ASSERT_EQ(input(a.source(10), 1), RLC_USED);
    // Feedback about stream A is staged but not collected when B takes over.
    std::uint32_t length = 0;
    // With no buffer the packet is built but cannot be handed over, so it remains staged.
    ASSERT_EQ(rlc_receiver_poll_feedback(handle_, 2, nullptr, 0, &length), RLC_BUFFER_TOO_SMALL);

    // Kept in a variable so that it can be repeated: votes for a new stream are counted by
    // distinct packets, not by arrivals.
    const Bytes b0 = b.source(10);
    EXPECT_EQ(input(b0, 3), RLC_STALE);
    EXPECT_EQ(input(b0, 4), RLC_STALE) << "the same packet again";
    EXPECT_EQ(input(b0, 5), RLC_STALE) << "and again: still one distinct packet";
    EXPECT_EQ(input(b.source(10), 6), RLC_STALE);
    EXPECT_EQ(object().tracker().current(), 0xAu);
    EXPECT_EQ(input(b.source(10), 7), RLC_USED) << "third distinct packet";
    EXPECT_EQ(object().tracker().current(), 0xBu);
    EXPECT_FALSE(object().feedback_staged()) << "feedback about A is dropped";

    Feedback fb;
    ASSERT_TRUE(feedback(8, fb, 0xB));
    EXPECT_EQ(fb.received_count, 1u) << "the two confirming packets are not acknowledged";
    EXPECT_EQ(fb.largest_received, 2u);
    // Numbers 0 and 1 only confirmed the stream. Acknowledgement starts with the packet that
    // completed the switch, number 2, which gives the single range 2..2.
    ASSERT_EQ(fb.range_count, 1);
    EXPECT_EQ(fb.ranges[0].first, 2u);
    EXPECT_EQ(fb.ranges[0].count, 1);
    // Frames decoded before the switch stay for the caller.
    EXPECT_EQ(drain().size(), 3u);
}

TEST_F(ReceiverTest, RetiredStreamStaysStaleAndComesBackGuarded) {
    Stream a(0xA), b(0xB);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(input(a.source(10), 0), RLC_USED);  // ESIs 0..2
    const Bytes late_a = Stream::renumbered(a.source(10), 50);                  // ESI 3, kept back
    for (int i = 0; i < 3; ++i) input(b.source(10), 1);
    ASSERT_EQ(object().tracker().current(), 0xBu);
    ASSERT_EQ(object().tracker().retired().size(), 1u);
    // ESI 3 has been built but held back, so 2 is the highest the receiver saw from A.
    EXPECT_EQ(object().tracker().retired()[0].last_esi, 2u);
    // A packet of A with an ESI it had already reached: stale, not a candidate.
    Stream a_again(0xA);
    // A fresh Stream starts at ESI 0 again, so these three have ESIs 0 to 2. Three distinct
    // packets would be enough for an unknown stream, but none of these goes beyond the remembered
    // ESI 2.
    EXPECT_EQ(input(a_again.source(10), 2), RLC_STALE);
    EXPECT_EQ(input(a_again.source(10), 2), RLC_STALE);
    EXPECT_EQ(input(a_again.source(10), 2), RLC_STALE);
    EXPECT_EQ(object().tracker().current(), 0xBu);

    // A comes back with later ESIs and is adopted again, guarded up to ESI 2.
    EXPECT_EQ(input(late_a, 3), RLC_STALE);
    EXPECT_EQ(input(a.source(10), 3), RLC_STALE);
    // The three votes are ESIs 3, 4 and 5 with packet numbers 50, 4 and 5. All lie past ESI 2, so
    // the third one is adopted and used.
    EXPECT_EQ(input(a.source(10), 3), RLC_USED);
    EXPECT_EQ(object().tracker().current(), 0xAu);
    EXPECT_TRUE(object().tracker().guard_armed());
    // A late packet of the old A (ESI 1) is stale but still acknowledged.
    Stream old_a(0xA);
    (void)old_a.source(10);
    // Number 6 has not been seen since A was adopted again, so it can be acknowledged although ESI
    // 1 lies behind the guard and is not decoded.
    const Bytes guarded = Stream::renumbered(old_a.source(10), 6);
    const std::uint64_t before = object().ack().received_count();
    EXPECT_EQ(input(guarded, 4), RLC_STALE);
    EXPECT_EQ(object().ack().received_count(), before + 1);
    // Once the window has moved past ESI 2 the guard has nothing left to protect.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(input(a.source(10), 5), RLC_USED);
    // This is ESI 22, so a window of 16 now starts at ESI 7, well past 2. The first packet of the
    // loop carried number 6 again, already taken by the guarded one, and was still used: decoding
    // goes by ESI and not by packet number.
    EXPECT_EQ(input(a.source(10), 5), RLC_USED);
    EXPECT_FALSE(object().tracker().guard_armed());
}

TEST_F(ReceiverTest, PacketNumberJumpIsBelievedOnTheThirdPacket) {
    Stream a(0xA);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(input(a.source(10), 0), RLC_USED);  // numbers 0..2
    // The next number is 1028, which is 1025 past the expected 3. ESIs continue without a gap, so
    // only the packet number looks odd.
    a.next_number = 3 + 1025;
    EXPECT_EQ(input(a.source(10), 1), RLC_USED) << "decoded";
    EXPECT_EQ(object().ack().received_count(), 3u) << "but not acknowledged";
    EXPECT_EQ(input(a.source(10), 2), RLC_USED);
    EXPECT_EQ(object().ack().received_count(), 3u);
    EXPECT_EQ(input(a.source(10), 3), RLC_USED);
    // Numbers 1028 and 1029 served as confirmation and stay out of the count; 1030 is the first to
    // be acknowledged after the jump.
    EXPECT_EQ(object().ack().received_count(), 4u);
    Feedback fb;
    ASSERT_TRUE(feedback(4, fb, 0xA));
    EXPECT_EQ(fb.next_expected, 3u + 1025 + 3);
    ASSERT_EQ(fb.range_count, 1) << "acknowledgement started afresh";
    EXPECT_EQ(fb.ranges[0].first, 3u + 1025 + 2);
    EXPECT_EQ(fb.ranges[0].count, 1);
    // All six frames come out: doubt about the packet number holds back the acknowledgement, never
    // the decoding.
    EXPECT_EQ(drain().size(), 6u);
}

TEST_F(ReceiverTest, FeedbackCarriesTheHighest32Runs) {
    Stream a(0xA);
    std::set<std::uint32_t> lost;
    // Drops the numbers 5, 30 and so on up to 980. No two are adjacent and both ends are received,
    // so 40 losses cut the sequence into 41 runs.
    for (std::uint32_t i = 0; i < 40; ++i) lost.insert(5 + i * 25);  // scattered, none adjacent
    std::vector<std::uint32_t> received;
    for (std::uint32_t n = 0; n < 1024; ++n) {
        // Built before the loss is decided, so that a dropped packet still uses up its number and
        // ESI.
        const Bytes p = a.source(4);
        if (lost.count(n)) continue;
        ASSERT_GE(input(p, n), RLC_USED) << n;
        received.push_back(n);
        // Empties the delivery queue now and then, since a full one would refuse input.
        if (n % 64 == 0) drain();
    }
    // Runs computed here from the received numbers, highest first.
    std::vector<FeedbackRange> runs;
    // Walks down from the highest number and extends the run while the next number is one lower.
    // The first run is 981 to 1023 with a count of 43, the next 956 to 979 with 24.
    for (auto it = received.rbegin(); it != received.rend();) {
        std::uint32_t top = *it, bottom = *it;
        while (++it != received.rend() && *it == bottom - 1) bottom = *it;
        runs.push_back({bottom, static_cast<std::uint16_t>(top - bottom + 1)});
    }
    ASSERT_EQ(runs.size(), 41u);
    Feedback fb;
    ASSERT_TRUE(feedback(2000, fb, 0xA));
    // The nine lowest runs are left out, yet received_count below still covers all 984 packets.
    ASSERT_EQ(fb.range_count, 32);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(fb.ranges[i].first, runs[i].first) << i;
        EXPECT_EQ(fb.ranges[i].count, runs[i].count) << i;
    }
    EXPECT_EQ(fb.received_count, 1024u - 40);
    EXPECT_EQ(fb.next_expected, 1024u);
    EXPECT_EQ(fb.largest_received, 1023u);
    // The delay runs from the arrival of the highest packet, at time 1023, until the feedback is
    // built at 2000: 977.
    EXPECT_EQ(fb.ack_delay_us, 2000u - 1023);
}

TEST_F(ReceiverTest, FeedbackIsDueAfterTwoPacketsOr80Ms) {
    Stream a(0xA);
    Feedback fb;
    ASSERT_EQ(input(a.source(10), 0), RLC_USED);
    EXPECT_TRUE(feedback(0, fb, 0xA)) << "the first one goes out at once";
    EXPECT_FALSE(feedback(0, fb, 0xA)) << "nothing new arrived";

    ASSERT_EQ(input(a.source(10), 1 * ms), RLC_USED);
    EXPECT_FALSE(feedback(1 * ms, fb, 0xA));
    ASSERT_EQ(input(a.source(10), 2 * ms), RLC_USED);
    EXPECT_TRUE(feedback(2 * ms, fb, 0xA)) << "two packets within 80 ms";
    EXPECT_EQ(fb.largest_received, 2u);

    ASSERT_EQ(input(a.source(10), 3 * ms), RLC_USED);
    // The last feedback went out at 2 ms, so a lone packet makes the next one due at 82 ms; one
    // microsecond earlier is too soon.
    EXPECT_FALSE(feedback(2 * ms + 80 * ms - 1, fb, 0xA));
    EXPECT_TRUE(feedback(2 * ms + 80 * ms, fb, 0xA)) << "one packet, 80 ms after the last feedback";
    // Measured from the packet's arrival at 3 ms and not from the last feedback: 82 - 3 = 79.
    EXPECT_EQ(fb.ack_delay_us, 79 * ms);
    EXPECT_FALSE(feedback(300 * ms, fb, 0xA)) << "nothing arrived since";
}

TEST_F(ReceiverTest, FortyRepairedFramesAreReportedAs32Then8) {
    Stream a(0xA);
    std::uint64_t now = 0;
    std::vector<std::uint32_t> rebuilt;
    // A round uses two ESIs and three packet numbers. The first symbol is lost, the second
    // arrives, and the repair packet then has one unknown left and rebuilds it. The rebuilt frames
    // have the even ESIs 0 to 78.
    for (int i = 0; i < 40; ++i) {
        (void)a.source(10);  // lost
        ASSERT_EQ(input(a.source(10), now++), RLC_USED);
        ASSERT_EQ(input(a.repair(), now++), RLC_REBUILT) << i;
    }
    for (const RlcAduInfo& f : drain()) {
        if (f.repaired) rebuilt.push_back(f.esi);
    }
    ASSERT_EQ(rebuilt.size(), 40u);
    Feedback fb;
    ASSERT_TRUE(feedback(now, fb, 0xA));
    // One feedback packet lists at most 32 repaired ESIs, in the order in which the frames were
    // delivered. The other eight wait for the next one.
    ASSERT_EQ(fb.repaired_count, 32);
    EXPECT_TRUE(std::equal(fb.repaired, fb.repaired + 32, rebuilt.begin()));
    EXPECT_FALSE(feedback(now + 80 * ms - 1, fb, 0xA));
    ASSERT_TRUE(feedback(now + 80 * ms, fb, 0xA)) << "due again while ESIs remain, with no packet";
    ASSERT_EQ(fb.repaired_count, 8);
    EXPECT_TRUE(std::equal(fb.repaired, fb.repaired + 8, rebuilt.begin() + 32));
    // The list is empty and no packet has arrived, so even a longer wait brings nothing.
    EXPECT_FALSE(feedback(now + 200 * ms, fb, 0xA));
}

TEST_F(ReceiverTest, StagedFeedbackCountsItsDelayUntilCopied) {
    Stream a(0xA);
    ASSERT_EQ(input(a.source(10), 1000), RLC_USED);
    std::uint32_t length = 0;
    std::uint8_t buffer[64];
    // A capacity of 0 builds and stages the feedback at 5000. Its delay field then holds 5000 -
    // 1000 = 4000.
    ASSERT_EQ(rlc_receiver_poll_feedback(handle_, 5000, buffer, 0, &length), RLC_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, feedback_length(1, 0));
    ASSERT_EQ(rlc_receiver_poll_feedback(handle_, 6000, buffer, length - 1, &length), RLC_BUFFER_TOO_SMALL);
    ASSERT_EQ(rlc_receiver_poll_feedback(handle_, 9000, buffer, sizeof buffer, &length), RLC_OK);
    // The delay field is in bytes 9 to 12. It is brought up to date when the packet is copied at
    // 9000, because the sender would otherwise take the waiting time for network delay.
    EXPECT_EQ(get_u32(buffer + 9), 4000u + 4000u) << "built with 4000, copied 4000 later";
    EXPECT_EQ(rlc_receiver_poll_feedback(handle_, 9000, buffer, sizeof buffer, &length), RLC_NONE);

    // The addition saturates.
    ASSERT_EQ(input(a.source(10), 2000), RLC_USED);
    // A second packet makes feedback due by count, so the earlier timestamps do not matter.
    ASSERT_EQ(input(a.source(10), 3000), RLC_USED);
    ASSERT_EQ(rlc_receiver_poll_feedback(handle_, 3000 + 0xFFFFFFF0ull, nullptr, 0, &length), RLC_BUFFER_TOO_SMALL);
    // Staged with 0xFFFFFFF0 and copied 0x100000000 later. The true sum needs 33 bits, and cutting
    // it to 32 would give 0xFFFFFFF0 again, as if no time had passed.
    ASSERT_EQ(rlc_receiver_poll_feedback(handle_, 3000 + 0x1FFFFFFF0ull, buffer, sizeof buffer, &length), RLC_OK);
    EXPECT_EQ(get_u32(buffer + 9), 0xFFFFFFFFu);
}

TEST_F(ReceiverTest, FrameStaysFirstWhenTheBufferIsTooSmall) {
    Stream a(0xA);
    ASSERT_EQ(input(a.source(100, 7), 0), RLC_USED);
    // A frame without content still takes a symbol and is delivered in its turn as ESI 1.
    ASSERT_EQ(input(a.source(0), 0), RLC_USED);
    RlcAduInfo info{};
    info.struct_size = 16;
    std::uint8_t buffer[100];
    // One byte short: the needed length is reported and the frame keeps its place at the front.
    EXPECT_EQ(rlc_receiver_poll_adu(handle_, &info, buffer, 99), RLC_BUFFER_TOO_SMALL);
    EXPECT_EQ(info.length, 100u);
    EXPECT_EQ(rlc_receiver_poll_adu(handle_, &info, nullptr, 0), RLC_BUFFER_TOO_SMALL);
    ASSERT_EQ(rlc_receiver_poll_adu(handle_, &info, buffer, 100), RLC_OK);
    EXPECT_EQ(info.esi, 0u);
    EXPECT_EQ(info.flow_id, 1);
    EXPECT_EQ(info.repaired, 0);
    EXPECT_EQ(buffer[99], 7);
    ASSERT_EQ(rlc_receiver_poll_adu(handle_, &info, nullptr, 0), RLC_OK) << "an empty frame needs no buffer";
    EXPECT_EQ(info.length, 0u);
    EXPECT_EQ(info.esi, 1u);
    EXPECT_EQ(rlc_receiver_poll_adu(handle_, &info, buffer, 100), RLC_NONE);
}

TEST_F(ReceiverTest, FullDeliveryQueueRefusesInputUntilPolled) {
    Stream a(0xA);
    // 1789 bytes, which with the 3 extra bytes fill 16 symbols of 112 exactly.
    const std::size_t big = 16 * 112 - 3;  // a whole window
    int accepted = 0;
    std::int32_t st = RLC_USED;
    Bytes packet;
    // The assignment inside the condition keeps the refused packet for the retry below. The limit
    // of 100 only ends the loop if no refusal ever comes.
    for (; accepted < 100 && (st = input(packet = a.source(big), 0)) == RLC_USED; ++accepted) {
    }
    EXPECT_EQ(st, RLC_LIMIT);
    // Rounds up: 36 frames make 64,404 bytes, which is still below 65,536, so a 37th is taken and
    // brings the total to 66,193. The queue may therefore exceed the mark by part of a frame.
    EXPECT_EQ(static_cast<std::uint64_t>(accepted), (65536 + big - 1) / big) << "refused once 64 KiB are waiting";
    EXPECT_EQ(object().ack().received_count(), static_cast<std::uint64_t>(accepted)) << "the refused one is not acknowledged";
    EXPECT_EQ(drain().size(), static_cast<std::size_t>(accepted));
    // A refused packet leaves no trace in the acknowledgement state, so the same bytes can be
    // offered again.
    EXPECT_EQ(input(packet, 1), RLC_USED) << "taken once the caller polled";
}

TEST_F(ReceiverTest, MalformedPacketsChangeNothing) {
    Stream a(0xA);
    const Bytes good = a.source(10);
    struct Case {
        const char* name;
        Bytes packet;
    };
    Bytes wrong_kind = good;
    wrong_kind[0] = 4;
    // A repair packet with a 17-byte header and one symbol, valid in length but covering no source
    // symbols.
    Bytes nss_zero(17 + 112, 0);
    nss_zero[0] = 2;
    Bytes too_many(17 + 65 * 112, 0);
    too_many[0] = 2;
    // Makes the number of covered symbols non-zero, so this packet is not refused for the same
    // reason as the one before.
    too_many[12] = 1;
    // The ESI occupies bytes 9 to 12, so 12 bytes cut it short by one.
    const Case cases[] = {{"header only", Bytes(good.begin(), good.begin() + 9)},
                          {"no ESI", Bytes(good.begin(), good.begin() + 12)},
                          {"feedback kind", wrong_kind},
                          {"NSS 0", nss_zero},
                          {"65 repair symbols", too_many}};
    for (const Case& c : cases) EXPECT_EQ(input(c.packet, 0), RLC_INVALID) << c.name;
    // A malformed packet does not even start a stream, which is why the good one is then adopted
    // as the first.
    EXPECT_FALSE(object().tracker().known());
    EXPECT_EQ(input(good, 0), RLC_USED);
}

}  // namespace
}  // namespace mirantel::linkcoding

namespace mirantel::linkcoding {
namespace {

// Short in-process fuzz: random packets and mutations of valid ones, at several
// configurations. Every status is one of the table, and memory stays within its limits.
TEST(ReceiverFuzz, RandomAndMutatedPacketsStayWithinStatusesAndLimits) {
    // RLC_BAD_HANDLE and RLC_BUFFER_TOO_SMALL are left out: the handle is live, and input has no
    // output buffer.
    const std::set<std::int32_t> allowed = {RLC_USED,  RLC_DUPLICATE, RLC_REDUNDANT, RLC_REBUILT,      RLC_STALE,
                                            RLC_INVALID, RLC_LIMIT,   RLC_CONFLICT,  RLC_CONTRADICTION, RLC_FAILURE};
    struct Config {
        std::uint16_t e;
        std::uint8_t m;
        std::uint32_t w;
        std::uint64_t limit;
    };
    // The limits respect the minimum of twice window times symbol size. The second and third meet
    // it exactly, with 2 x 64 x 8 = 1024 and 2 x 32 x 4 = 256, so the decoder works there with no
    // room to spare.
    const Config configs[] = {{112, 8, 16, 65536}, {8, 8, 64, 1024}, {4, 1, 32, 256}, {3, 8, 300, 2000}};
    for (const Config& cfg : configs) {
        RlcReceiverConfig c = voice_receiver_config(default_link_mode);
        c.symbol_size = cfg.e;
        c.field_degree = cfg.m;
        c.window_symbols = cfg.w;
        c.memory_limit_bytes = cfg.limit;
        void* handle = nullptr;
        ASSERT_EQ(rlc_receiver_create(&c, &handle), RLC_OK);
        RlcReceiver& r = from_handle<ReceiverHandle>(handle)->object();
        // The seed comes from the configuration alone, so a failing step can be reproduced.
        std::mt19937 rng(cfg.e * 7919u + cfg.w);
        EncodingWindow enc[2];
        for (int s = 0; s < 2; ++s) {
            enc[s].configure({cfg.e, static_cast<std::uint16_t>(std::min<std::uint32_t>(cfg.w, 4095)), cfg.m,
                              static_cast<std::uint8_t>(rng() % 16), static_cast<std::uint32_t>(rng()), 0});
        }
        std::vector<Bytes> seen;
        // The second stream starts in the upper half of the number range, so large packet numbers
        // are covered as well.
        std::uint32_t numbers[2] = {0, 1u << 31};
        // The queue is checked before a packet is taken, so the packet that passes the mark may
        // still add its frames. This allows for a whole window of them plus 64 KiB.
        const std::uint64_t delivery_slack = std::uint64_t{cfg.w} * cfg.e + 65536;
        for (int step = 0; step < 6000; ++step) {
            Bytes p;
            // One step in eight prefers the second stream, enough for the receiver to meet rival
            // packets and changes of stream.
            const int s = (rng() % 8 == 0) ? 1 : 0;
            const std::uint32_t id = 0x100 + s;
            switch (rng() % 6) {
                case 0: {  // a valid source packet
                    // The longest frame that still fits in the window, less its 3 extra bytes. In
                    // the third configuration that is 32 x 4 - 3 = 125, so the cap of 200 below
                    // does not apply there.
                    const std::size_t max_len = std::size_t{std::min<std::uint32_t>(cfg.w, 4095)} * cfg.e - 3;
                    Bytes frame(rng() % (std::min<std::size_t>(max_len, 200) + 1));
                    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
                    Bytes body;
                    ASSERT_EQ(enc[s].encode_frame(1, frame.data(), static_cast<std::uint32_t>(frame.size()), 1 << 30,
                                                  body),
                              RLC_OK);
                    build_coded_packet(PacketKind::source, id, numbers[s]++, body, p);
                    break;
                }
                case 1: {  // a valid repair packet
                    Bytes body;
                    // If no repair packet can be made, the step is skipped along with its checks;
                    // continue refers to the loop, not to the switch.
                    if (enc[s].make_repair(1 + rng() % 3, body) != RLC_OK) continue;
                    build_coded_packet(PacketKind::repair, id, numbers[s]++, body, p);
                    break;
                }
                case 2:
                case 3: {  // a mutation of an earlier packet
                    if (seen.empty()) continue;
                    p = seen[rng() % seen.size()];
                    const int flips = 1 + rng() % 4;
                    // The same bit can be hit twice and restored, so a mutation may equal its
                    // original. The emptiness test prevents a remainder by zero, since a stored
                    // packet may have been cut to nothing.
                    for (int i = 0; i < flips && !p.empty(); ++i) p[rng() % p.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                    // Cuts the packet to any length down to 0 or extends it by up to 7 zero bytes.
                    if (rng() % 4 == 0) p.resize(rng() % (p.size() + 8));
                    break;
                }
                case 4: {  // random bytes behind a plausible header
                    p.resize(9 + rng() % 300);
                    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
                    p[0] = static_cast<std::uint8_t>(1 + rng() % 3);
                    // Picks one of three ids. The third, 0x102, has no encoder behind it, so it
                    // occurs only in damaged or random packets.
                    put_u32(p.data() + 1, 0x100 + rng() % 3);
                    break;
                }
                default: {  // an earlier packet again
                    if (seen.empty()) continue;
                    p = seen[rng() % seen.size()];
                }
            }
            const std::int32_t st = rlc_receiver_input(handle, p.data(), static_cast<std::uint32_t>(p.size()), step);
            ASSERT_TRUE(allowed.count(st)) << "status " << st << " at step " << step;
            // Keeps at most 256 packets and then overwrites random ones, so that old packets
            // remain available for late replays and mutations.
            if (seen.size() < 256) seen.push_back(p);
            else seen[rng() % seen.size()] = p;
            // Checked after each input that was made, whatever its status, since a refused packet
            // must not push memory over the limit either.
            ASSERT_LE(r.decoder().limited_bytes(), cfg.limit) << step;
            ASSERT_LE(r.delivery().byte_count(), std::max<std::uint64_t>(cfg.limit, 65536) + delivery_slack) << step;
            ASSERT_LE(r.delivery().size(), delivery_max_frames + cfg.w) << step;
            // Polling only in about one step in five lets frames and feedback pile up between
            // polls.
            if (rng() % 5 == 0) {
                std::uint8_t buffer[2048];
                std::uint32_t length = 0;
                const std::int32_t fs = rlc_receiver_poll_feedback(handle, step, buffer, sizeof buffer, &length);
                // The buffer is large enough for any feedback, so being too small is not an
                // accepted answer here.
                ASSERT_TRUE(fs == RLC_OK || fs == RLC_NONE) << fs;
                if (fs == RLC_OK) {
                    Feedback fb;
                    // The stream id is read from the packet itself, because the current stream
                    // changes during the run. This checks the form of the feedback, not which
                    // stream it is about.
                    ASSERT_EQ(parse_feedback({buffer, length}, get_u32(buffer + 1), fb), RLC_OK);
                }
                RlcAduInfo info{};
                info.struct_size = 16;
                for (int k = rng() % 4; k > 0; --k) {
                    const std::int32_t as = rlc_receiver_poll_adu(handle, &info, buffer, sizeof buffer);
                    ASSERT_TRUE(as == RLC_OK || as == RLC_NONE || as == RLC_BUFFER_TOO_SMALL) << as;
                }
            }
        }
        rlc_receiver_destroy(handle);
    }
}

}  // namespace
}  // namespace mirantel::linkcoding
