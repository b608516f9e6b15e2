/*
 * Builds coded packets and feedback packets in memory, then checks their exact bytes and what the
 * parsers return or refuse. Source, retransmit and repair packets share one header and are built
 * by coded() or build_coded_packet, with repair() laying an 8-byte payload id over the start of
 * the body. Feedback goes through write_feedback and parse_feedback, from one sample whose header
 * fields all differ so that swapped fields show. The tests share no state, and several ESIs start
 * just below 2^32 to make the ranges wrap.
 */
#include "linkcoding/packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "linkcoding/rlc.h"
#include "tests/support/vectors.h"

namespace mirantel::linkcoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame is coded with a 3-byte prefix, so a window of 16 symbols of 80 bytes holds at most 16 *
// 80 - 3 = 1277 frame bytes.
constexpr std::uint32_t E = 80;
constexpr std::uint32_t W = 16;

// body_len counts what follows the 9-byte header, so a source body has to include the 4-byte ESI
// trailer and a repair body its payload id. Those fields hold the fill byte until the caller
// writes over them.
Bytes coded(PacketKind kind, std::size_t body_len, std::uint8_t fill = 0) {
    Bytes body(body_len, fill);
    Bytes out;
    build_coded_packet(kind, 0x11223344, 0xA0B0C0D0, body, out);
    return out;
}

// The payload id is written over the first 8 body bytes once the packet is built. nss and symbols
// are independent, so either can be put out of range alone to make a packet that must be refused.
Bytes repair(std::uint16_t nss, std::size_t symbols, std::uint8_t dt = 15) {
    Bytes p = coded(PacketKind::repair, repair_payload_id_len + symbols * E);
    write_repair_payload_id(p.data() + common_header_len, {0x0102, dt, nss, 0xFFFFFFFE});
    return p;
}

TEST(CodedPacket, HeaderLayout) {
    Bytes body = {0xAA, 0xBB, 0, 0, 0, 7};
    Bytes out;
    build_coded_packet(PacketKind::retransmit, 0x11223344, 0xA0B0C0D0, body, out);
    // One kind byte (3), then stream id and packet number, high byte first: 1 + 4 + 4 = 9 bytes,
    // with the body following unchanged.
    EXPECT_EQ(test::hex(out), "0311223344a0b0c0d0aabb00000007");
}

TEST(CodedPacket, RepairPayloadIdPacksDtAndNss) {
    std::uint8_t bytes[8];
    write_repair_payload_id(bytes, {5, 15, 8, 0x01020304});
    // dt takes the top 4 bits of the third and fourth bytes and nss the low 12, so 15 and 8 share
    // 0xF008.
    EXPECT_EQ(test::hex(bytes, 8), "0005f00801020304");
    write_repair_payload_id(bytes, {0xFFFF, 0xA, 0xFFF, 0});
    EXPECT_EQ(test::hex(bytes, 8), "ffffafff00000000");
    const RepairPayloadId id = read_repair_payload_id(bytes);
    EXPECT_EQ(id.repair_key, 0xFFFF);
    EXPECT_EQ(id.dt, 0xA);
    EXPECT_EQ(id.nss, 0xFFF);
    EXPECT_EQ(id.fss_esi, 0u);
}

TEST(CodedPacket, SourcePacketsGiveFrameAndEsiRange) {
    struct Case {
        const char* name;
        std::size_t frame_len;
        std::uint32_t symbols;
    };
    // The symbol count is frame length plus 3, divided by 80 and rounded up: 77 + 3 = 80 gives 1,
    // 78 + 3 = 81 gives 2, 1277 + 3 = 1280 gives 16. An empty frame still needs a symbol for its
    // prefix.
    const Case cases[] = {
        {"empty frame: header and esi, one symbol", 0, 1},
        {"77 bytes fill one symbol with the prefix", 77, 1},
        {"78 bytes need a second", 78, 2},
        {"largest that fits 16 symbols", 16 * E - 3, 16},
    };
    for (const Case& c : cases) {
        Bytes p = coded(PacketKind::source, c.frame_len + esi_trailer_len);
        // The ESI sits behind the frame, in the last four bytes of the packet.
        put_u32(p.data() + p.size() - 4, 0xFFFFFFFF);
        CodedPacket parsed;
        ASSERT_EQ(parse_coded_packet(p, E, W, parsed), RLC_OK) << c.name;
        EXPECT_EQ(p.size(), 13 + c.frame_len) << c.name;
        EXPECT_EQ(parsed.kind, PacketKind::source);
        EXPECT_EQ(parsed.stream_id, 0x11223344u);
        EXPECT_EQ(parsed.packet_number, 0xA0B0C0D0u);
        EXPECT_EQ(parsed.frame.size(), c.frame_len) << c.name;
        EXPECT_EQ(parsed.first_esi, 0xFFFFFFFFu);
        // last_esi is inclusive: from 0xFFFFFFFF, one symbol ends where it starts, two end at 0
        // and sixteen at 14.
        EXPECT_EQ(parsed.last_esi, 0xFFFFFFFFu + c.symbols - 1) << c.name << ": wraps modulo 2^32";
    }
}

TEST(CodedPacket, RepairPacketsGiveSymbolsAndWindow) {
    for (std::size_t k : {1u, 2u, 64u}) {
        const Bytes p = repair(W, k);
        CodedPacket parsed;
        ASSERT_EQ(parse_coded_packet(p, E, W, parsed), RLC_OK) << k;
        EXPECT_EQ(parsed.repair_symbol_count, k);
        EXPECT_EQ(parsed.repair_symbols.size(), k * E);
        EXPECT_EQ(parsed.repair.repair_key, 0x0102);
        EXPECT_EQ(parsed.first_esi, 0xFFFFFFFEu);
        // The range depends on nss and not on k, the number of repair symbols: 0xFFFFFFFE + 15
        // wraps to 13.
        EXPECT_EQ(parsed.last_esi, 0xFFFFFFFEu + W - 1);
    }
}

TEST(CodedPacket, ReceiverRefusesMalformedPackets) {
    // Parsed below with a window of 65536 symbols, of which it needs just 820, so the length limit
    // has to refuse it and not the window.
    Bytes too_long_frame = coded(PacketKind::source, 65536 + esi_trailer_len);
    Bytes bad_kind = coded(PacketKind::source, 10);
    bad_kind[0] = 4;
    Bytes kind_zero = coded(PacketKind::source, 10);
    kind_zero[0] = 0;
    struct Case {
        const char* name;
        Bytes packet;
        std::uint32_t window;
    };
    // Several lengths miss by a single byte: 3 payload bytes cannot hold the ESI, 1278 + 3 = 1281
    // bytes need a 17th symbol, and 79 or 81 bytes are no whole number of symbols. Kind 4 belongs
    // to feedback, which has its own parser.
    const Case cases[] = {
        {"empty", {}, W},
        {"header only", coded(PacketKind::source, 0), W},
        {"feedback kind", bad_kind, W},
        {"kind 0", kind_zero, W},
        {"source with 3 payload bytes", coded(PacketKind::source, 3), W},
        {"frame longer than 65535", too_long_frame, 65536},
        {"frame needing 17 symbols in a 16-symbol window", coded(PacketKind::source, 16 * E - 2 + esi_trailer_len), W},
        {"repair nss 0", repair(0, 1), W},
        {"repair nss above the window", repair(W + 1, 1), W},
        {"repair with 65 symbols", repair(W, 65), W},
        {"repair shorter than one symbol", coded(PacketKind::repair, repair_payload_id_len + E - 1), W},
        {"repair with a partial symbol", coded(PacketKind::repair, repair_payload_id_len + E + 1), W},
        {"repair with only the payload id", coded(PacketKind::repair, repair_payload_id_len), W},
    };
    for (const Case& c : cases) {
        CodedPacket parsed;
        EXPECT_EQ(parse_coded_packet(c.packet, E, c.window, parsed), RLC_INVALID) << c.name;
    }
}

Feedback sample_feedback() {
    Feedback fb;
    fb.stream_id = 0xCAFEF00D;
    fb.largest_received = 0x01020304;
    fb.ack_delay_us = 0x05060708;
    fb.received_count = 0x090A0B0C;
    fb.next_expected = 0x0D0E0F10;
    fb.max_gap = 0x1112;
    fb.range_count = 2;
    fb.ranges[0] = {0x20212223, 0x2425};
    fb.ranges[1] = {0x30313233, 1};
    fb.repaired_count = 1;
    fb.repaired[0] = 0x40414243;
    return fb;
}

TEST(FeedbackPacket, LayoutAndRoundTrip) {
    const Feedback fb = sample_feedback();
    // 25 fixed bytes, 6 per range and 4 per repaired ESI: 25 + 12 + 4 = 41. write_feedback gets a
    // bare pointer, so the buffer must be sized first.
    Bytes out(feedback_length(2, 1));
    ASSERT_EQ(write_feedback(fb, out.data()), out.size());
    EXPECT_EQ(test::hex(out),
              "04" "cafef00d" "01020304" "05060708" "090a0b0c" "0d0e0f10" "1112" "02" "01"
              "20212223" "2425" "30313233" "0001" "40414243");
    Feedback parsed;
    ASSERT_EQ(parse_feedback(out, 0xCAFEF00D, parsed), RLC_OK);
    EXPECT_EQ(parsed.largest_received, fb.largest_received);
    EXPECT_EQ(parsed.ack_delay_us, fb.ack_delay_us);
    EXPECT_EQ(parsed.received_count, fb.received_count);
    EXPECT_EQ(parsed.next_expected, fb.next_expected);
    EXPECT_EQ(parsed.max_gap, fb.max_gap);
    ASSERT_EQ(parsed.range_count, 2);
    EXPECT_EQ(parsed.ranges[1].first, 0x30313233u);
    EXPECT_EQ(parsed.ranges[1].count, 1);
    ASSERT_EQ(parsed.repaired_count, 1);
    EXPECT_EQ(parsed.repaired[0], 0x40414243u);
}

TEST(FeedbackPacket, SenderValidation) {
    Feedback full = sample_feedback();
    full.range_count = 32;
    full.repaired_count = 32;
    Bytes largest(feedback_length(32, 32));
    write_feedback(full, largest.data());

    Bytes empty(feedback_length(0, 0));
    Feedback none = sample_feedback();
    none.range_count = none.repaired_count = 0;
    write_feedback(none, empty.data());

    // Takes the packet by value, so the base packets stay intact and calls can be nested to
    // combine two changes.
    auto with = [&](Bytes p, std::size_t at, std::uint8_t v) {
        p[at] = v;
        return p;
    };
    Bytes one_more = empty;
    one_more.push_back(0);
    // Offset 23 holds the range count and 24 the repaired count. Growing the packet by 6 or 4
    // bytes makes its length agree with 33, which leaves the limit of 32 as the reason for
    // refusal.
    Bytes n33 = with(largest, 23, 33);
    n33.resize(feedback_length(33, 32));
    Bytes m33 = with(largest, 24, 33);
    m33.resize(feedback_length(32, 33));

    struct Case {
        const char* name;
        Bytes packet;
        std::int32_t status;
    };
    // Form is checked before the stream: the packet with both a wrong kind and another stream id
    // gives RLC_INVALID, not RLC_STALE.
    const Case cases[] = {
        {"no ranges, no repaired", empty, RLC_OK},
        {"32 ranges and 32 repaired", largest, RLC_OK},
        {"24 bytes", Bytes(empty.begin(), empty.end() - 1), RLC_INVALID},
        {"kind 1", with(empty, 0, 1), RLC_INVALID},
        {"n 33 with a matching length", n33, RLC_INVALID},
        {"m 33 with a matching length", m33, RLC_INVALID},
        {"one byte more", one_more, RLC_INVALID},
        {"one range announced, none present", with(empty, 23, 1), RLC_INVALID},
        {"another stream", with(empty, 1, 0x00), RLC_STALE},
        {"malformed and another stream", with(with(empty, 1, 0), 0, 2), RLC_INVALID},
    };
    for (const Case& c : cases) {
        Feedback parsed;
        // A marker that no packet here carries, to show whether a refused packet wrote to the
        // output.
        parsed.stream_id = 0x5A5A5A5A;
        EXPECT_EQ(parse_feedback(c.packet, 0xCAFEF00D, parsed), c.status) << c.name;
        if (c.status != RLC_OK) {
            EXPECT_EQ(parsed.stream_id, 0x5A5A5A5Au) << c.name << ": untouched";
        }
    }
}

}  // namespace
}  // namespace mirantel::linkcoding
