/*
 * Checks the sender's building blocks one at a time and then the object that joins them. The
 * queue, the send times and the retained packets are each filled past their limit to show which
 * entry leaves, and the stream id drawing is fed chosen samples in place of a clock and random
 * source. The last test sends through RlcSender, where one call takes the next packet number,
 * records the time under it and queues the framed bytes.
 */
#include "linkcoding/sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/vectors.h"

namespace mirantel::linkcoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the value with its highest byte first, the order get_u32 reads, so a packet's body can
// carry its own expected position.
Bytes numbered(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

TEST(PacketQueue, FullQueueLosesExactlyItsOldestPacket) {
    PacketQueue q;
    for (std::uint32_t i = 0; i < max_queued_packets; ++i) q.push(PacketKind::source, 1, i, numbered(i));
    ASSERT_EQ(q.size(), max_queued_packets);
    EXPECT_EQ(get_u32(q.front().data() + 5), 0u);
    q.push(PacketKind::repair, 1, 99999, numbered(99999));
    EXPECT_EQ(q.size(), max_queued_packets);
    // Starts at 1 because packet 0 made room for the repair. Going through the whole queue shows
    // that nothing else was lost and that the new packet sits at the end.
    for (std::uint32_t i = 1; i < max_queued_packets; ++i) {
        ASSERT_EQ(get_u32(q.front().data() + 5), i);
        q.pop_front();
    }
    EXPECT_EQ(q.front()[0], 2);
    EXPECT_EQ(get_u32(q.front().data() + 5), 99999u);
    q.pop_front();
    EXPECT_TRUE(q.empty());
}

TEST(PacketQueue, OrderSurvivesWrapAndGrowth) {
    PacketQueue q;
    std::uint32_t pushed = 0, popped = 0;
    // Interleave pushes and pops so the ring wraps before and after it grows.
    for (int round = 0; round < 50; ++round) {
        // Seven in and five out leave two more each round, so the queue grows to 100 while its
        // front keeps moving. The value is read at offset 9, the first body byte after the header.
        for (int i = 0; i < 7; ++i, ++pushed) q.push(PacketKind::source, 5, pushed, numbered(pushed));
        for (int i = 0; i < 5; ++i, ++popped) {
            ASSERT_EQ(get_u32(q.front().data() + 9), popped);
            q.pop_front();
        }
    }
    EXPECT_EQ(q.size(), pushed - popped);
}

TEST(SendTimes, KeepsTheLatest16384AndGivesEachSampleOnce) {
    SendTimes t;
    for (std::uint64_t pn = 0; pn < max_send_times; ++pn) t.record(pn, static_cast<std::int64_t>(pn * 10));
    EXPECT_EQ(t.size(), max_send_times);
    // Packet 0 was recorded at time 0, so this also shows that a stored time of 0 differs from no
    // entry.
    EXPECT_EQ(t.find(0), 0);
    t.record(max_send_times, 7);
    EXPECT_EQ(t.size(), max_send_times);
    EXPECT_FALSE(t.find(0)) << "the smallest number left";
    EXPECT_EQ(t.find(1), 10);
    EXPECT_EQ(t.find(max_send_times), 7);

    EXPECT_EQ(t.take(500), 5000);
    EXPECT_FALSE(t.take(500)) << "one sample per packet";
    EXPECT_EQ(t.size(), max_send_times - 1);
    EXPECT_FALSE(t.find(max_send_times + 1));

    t.record(500, 1);  // re-recorded in the kept range
    EXPECT_EQ(t.find(500), 1);
}

TEST(SendTimes, LargeJumpsAndRemovingTheOldest) {
    SendTimes t;
    t.record(5, 50);
    t.record(6, 60);
    EXPECT_EQ(t.take(5), 50);
    // Only 6 is left after the take, and a number below the kept range must not reopen it.
    t.record(4, 40);  // older than anything kept: ignored
    EXPECT_FALSE(t.find(4));
    t.record(std::uint64_t{1} << 40, 99);
    EXPECT_FALSE(t.find(6)) << "far behind the newest number";
    EXPECT_EQ(t.find(std::uint64_t{1} << 40), 99);
    EXPECT_EQ(t.size(), 1u);
    // The kept range spans max_send_times numbers. At 2^40 + max_send_times - 1 the entry at 2^40
    // is still the lowest that fits; one number further it drops out, so the size stays 2.
    t.record((std::uint64_t{1} << 40) + max_send_times - 1, 1);
    EXPECT_EQ(t.size(), 2u);
    t.record((std::uint64_t{1} << 40) + max_send_times, 2);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_FALSE(t.find(std::uint64_t{1} << 40));
}

TEST(RetainedPackets, ReplacesAndKeepsTheNewestWithinTheLimit) {
    RetainedPackets r(3);
    Bytes body = {0xAA, 0, 0, 0, 42};
    for (std::uint64_t pn : {10, 12, 14, 16}) r.retain(pn, body, 1000, static_cast<std::int64_t>(pn));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r.find(10), nullptr);
    ASSERT_NE(r.find(12), nullptr);
    EXPECT_EQ(r.find(12)->esi, 42u);
    EXPECT_EQ(r.find(12)->last_sent_us, 12);

    r.find(14)->retransmissions = 2;
    // The ESI is read from the last four bytes, highest first: 0, 0, 1, 7 gives 0x107. Retaining a
    // number again replaces the whole entry and sets its retransmission count back to 0.
    Bytes other = {1, 2, 0, 0, 1, 7};
    r.retain(14, other, 2000, 77);
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(r.find(14)->body, other);
    EXPECT_EQ(r.find(14)->esi, 0x107u);
    EXPECT_EQ(r.find(14)->deadline, 2000);
    EXPECT_EQ(r.find(14)->retransmissions, 0);

    EXPECT_TRUE(r.erase(12));
    EXPECT_FALSE(r.erase(12));
    // Erasing 12 left two entries, so this one fits the limit of three and pushes nothing out.
    r.retain(20, body, 0, 0);  // reuses the released entry
    std::vector<std::uint64_t> order;
    for (const auto& [pn, entry] : r.entries()) order.push_back(pn);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{14, 16, 20}));
    EXPECT_EQ(r.find(20)->body, body);
}

TEST(StreamId, FoldsTheSourceAndNeverGivesZero) {
    // Static so that the lambdas can count their calls without a capture.
    static std::uint32_t calls;
    calls = 0;
    // Every try cancels to exactly 0: r = i x 0x9E3779B9 with a zero clock.
    auto all_zero = []() noexcept -> StreamIdSample {
        ++calls;
        return {std::uint32_t(calls * stream_id_spread), 0};
    };
    // Sixteen tries that all fold to 0 end the drawing with 1, so the result is nonzero and the
    // loop cannot run forever.
    EXPECT_EQ(draw_stream_id(all_zero), 1u);
    EXPECT_EQ(calls, 16u);

    calls = 0;
    // The first try cancels; the second mixes both clock halves and the random value.
    auto second_try = []() noexcept -> StreamIdSample {
        ++calls;
        if (calls == 1) return {stream_id_spread, 0};
        return {0x0000FF00u, (std::uint64_t{0x12345678} << 32) | 0x00000011u};
    };
    // On try i the random value, both halves of the clock and i x stream_id_spread are combined by
    // exclusive or; here i is 2.
    EXPECT_EQ(draw_stream_id(second_try), 0x0000FF00u ^ 0x12345678u ^ (2 * stream_id_spread) ^ 0x11u);
    EXPECT_EQ(calls, 2u);
}

SenderSettings settings_with(std::uint8_t flags) {
    SenderSettings s;
    s.symbol_size = 80;
    s.window_symbols = 8;
    s.field_degree = 8;
    s.density_threshold = 15;
    s.flags = flags;
    s.retained_packets = 4;
    s.repair_ratio = 0.2;
    return s;
}

TEST(RlcSenderObject, SendPacketFramesNumbersAndTimesEachPacket) {
    RlcSender sender(settings_with(RLC_FLAG_RETRANSMIT), 0xDEADBEEF);
    EXPECT_EQ(sender.ratio(), 0.2);
    EXPECT_EQ(sender.max_ratio(), 8.0);
    const Bytes body = {0x61, 0x62, 0, 0, 0, 3};
    EXPECT_EQ(sender.send_packet(PacketKind::source, body, 1000), 0u);
    EXPECT_EQ(sender.send_packet(PacketKind::repair, body, 1500), 1u);
    EXPECT_EQ(sender.next_packet_number(), 2u);
    EXPECT_EQ(sender.send_times().find(0), 1000);
    EXPECT_EQ(sender.send_times().find(1), 1500);
    // One byte of kind, four of stream id, four of packet number, then the body unchanged.
    EXPECT_EQ(test::hex(sender.queue().front()), "01deadbeef00000000616200000003");

    // Only the low 32 bits of the packet number go on the wire.
    sender.queue_packet(PacketKind::retransmit, (std::uint64_t{3} << 32) | 9, body);
    // The two packets sent above are still ahead in the queue and have to go first.
    sender.queue().pop_front();
    sender.queue().pop_front();
    EXPECT_EQ(test::hex(sender.queue().front()), "03deadbeef00000009616200000003");

    sender.retain(0, body, 5000, 1000);
    ASSERT_NE(sender.retained().find(0), nullptr);
    EXPECT_EQ(sender.retained().find(0)->esi, 3u);

    RlcSender plain(settings_with(0), 1);
    plain.retain(0, body, 5000, 1000);
    EXPECT_EQ(plain.retained().size(), 0u) << "nothing retained without the retransmit flag";
}

}  // namespace
}  // namespace mirantel::linkcoding
