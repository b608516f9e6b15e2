// The repair decoder on hand-made streams: each edge of the window, the equations and frame
// discovery. Packets come from the encoder, so both ends share one definition of a symbol.
#include "linkcoding/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "linkcoding/coefficients.h"
#include "linkcoding/encoder.h"
#include "linkcoding/gf256.h"
#include "linkcoding/packet.h"
#include "linkcoding/rlc.h"

namespace mirantel::linkcoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The contents follow from length and seed, so a rebuilt frame can be compared with its original.
// The seed shifts the whole pattern: frame 0 begins with 3, frame 1 with 56.
Bytes frame_of(std::size_t n, std::uint32_t seed) {
    Bytes f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<std::uint8_t>(seed * 53 + i * 7 + 3);
    return f;
}

// The ESI is the wrapped value the decoder reports. Comparing lists of these also checks the order
// of delivery.
struct Delivered {
    std::uint32_t esi;
    bool repaired;
    Bytes bytes;
    bool operator==(const Delivered&) const = default;
};

// An encoder and a decoder joined by hand: the test chooses which packets reach the decoder.
struct Link {
    static constexpr std::uint8_t flow = 1;
    std::uint16_t e;
    EncodingWindow encoder;
    Decoder decoder;
    std::vector<Bytes> frames;  // by frame index
    std::vector<Bytes> bodies;  // source packet bodies by frame index

    // By default the field is GF(2^8) with dense coefficients, and the memory limit of 1 MiB stays
    // out of the way. Both ends must be given the same symbol size and m, or the equations would
    // not match the symbols.
    Link(std::uint16_t symbol_size, std::uint16_t sender_window, std::uint32_t receiver_window,
         std::uint8_t m = 8, std::uint8_t dt = 15, std::uint32_t first_esi = 0,
         std::uint64_t memory_limit = 1 << 20)
        : e(symbol_size), decoder(DecoderSettings{symbol_size, m, receiver_window, memory_limit}) {
        encoder.configure({symbol_size, sender_window, m, dt, first_esi, 0});
    }

    // Encodes a frame; returns its index. Nothing reaches the decoder.
    std::size_t encode(std::size_t length) {
        // The frame's index is its seed, read before the push, so frames of one Link differ in
        // content as well as in place.
        frames.push_back(frame_of(length, static_cast<std::uint32_t>(frames.size())));
        Bytes body;
        EXPECT_EQ(encoder.encode_frame(flow, frames.back().data(), static_cast<std::uint32_t>(length), 1 << 30, body),
                  RLC_OK);
        bodies.push_back(body);
        return frames.size() - 1;
    }
    // Can be called again for the same index, or out of order, which is how the tests make
    // duplicates, gaps and jumps.
    std::int32_t deliver_source(std::size_t index) { return decoder.decode_source(flow, bodies[index]).status; }
    // Covers the encoder's window as it stands, including frames the decoder has not been given.
    // Encoding further frames first therefore changes what a repair can recover.
    Bytes repair(std::uint32_t k = 1) {
        Bytes body;
        EXPECT_EQ(encoder.make_repair(k, body), RLC_OK);
        return body;
    }
    // Copies the bytes out before the decoder's list is cleared. Calling it before a repair leaves
    // just the repair's own deliveries for the next call.
    std::vector<Delivered> take() {
        std::vector<Delivered> out;
        for (const DecodedFrame& f : decoder.decoded().frames()) {
            const auto b = decoder.decoded().bytes_of(f);
            out.push_back({f.esi, f.repaired, Bytes(b.begin(), b.end())});
        }
        decoder.clear_decoded();
        return out;
    }
    // The ESI is passed apart from the index, because the two agree only while frames take one
    // symbol each and the stream starts at 0.
    Delivered expect(std::size_t index, std::uint32_t esi, bool repaired) const { return {esi, repaired, frames[index]}; }
};

// The repair spans ESIs 0 to 4 and four of them are known, so one equation settles ESI 2. The
// expected list is in order of delivery, with the rebuilt frame last, not in ESI order.
TEST(Decoder, SingleLossIsRebuiltAfterTheFramesThatFollowedIt) {
    Link link(16, 8, 16);
    for (int i = 0; i < 5; ++i) link.encode(10);  // one symbol each
    for (std::size_t i : {0u, 1u, 3u, 4u}) EXPECT_EQ(link.deliver_source(i), RLC_USED) << i;
    EXPECT_EQ(link.decoder.decode_repair(link.repair()).status, RLC_REBUILT);
    const std::vector<Delivered> want = {link.expect(0, 0, false), link.expect(1, 1, false), link.expect(3, 3, false),
                                         link.expect(4, 4, false), link.expect(2, 2, true)};
    EXPECT_EQ(link.take(), want);
}

// The frame after a held one is found once its symbols are rebuilt, whether or not anything
// pointed at its start before, and whether or not the frame before it is still in the window.
TEST(Decoder, LostFrameAfterAHeldFrameIsFoundFromTheRepair) {
    struct Case {
        const char* name;
        std::uint32_t receiver_window;
        std::vector<std::size_t> lengths;  // E = 8: 5 bytes per symbol after the prefix
        std::size_t lost;
    };
    // With the 3-byte prefix the first case takes 1, 2, 1 and 1 symbols, so the lost frame starts
    // at ESI 3. In the second it starts at ESI 2, after a frame of two symbols. In the third the
    // window is ESIs 1 to 4: frame 0 is gone and the repair begins at the lost frame itself.
    const Case cases[] = {
        {"repair window begins two frames before", 16, {3, 12, 5, 4}, 2},
        {"held frame of two symbols", 16, {10, 3, 3}, 1},
        {"held frame gone from the window", 4, {3, 3, 3, 3, 3}, 1},
    };
    for (const Case& c : cases) {
        Link link(8, static_cast<std::uint16_t>(c.receiver_window), c.receiver_window);
        for (std::size_t len : c.lengths) link.encode(len);
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            if (i != c.lost) link.deliver_source(i);
        }
        // Empties the list so that the check below sees what the repair delivered and nothing
        // else.
        link.take();
        EXPECT_EQ(link.decoder.decode_repair(link.repair()).status, RLC_REBUILT) << c.name;
        const auto got = link.take();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].bytes, link.frames[c.lost]) << c.name;
        EXPECT_TRUE(got[0].repaired) << c.name;
    }
}

TEST(Decoder, TwoLossesNeedTwoIndependentRepairs) {
    for (std::uint8_t m : {8, 1}) {
        // In GF(2) the full density 15 makes all coefficients one, so each repair over the same
        // window would repeat the same equation and could not separate two losses. A sparse
        // density lets them differ.
        const std::uint8_t dt = m == 1 ? 10 : 15;
        Link link(16, 8, 16, m, dt);
        for (int i = 0; i < 6; ++i) link.encode(10);
        for (std::size_t i : {0u, 2u, 3u, 5u}) link.deliver_source(i);
        link.take();
        // In GF(2) a sparse repair may miss a loss or repeat the first one's equation; keep
        // making repairs until two independent ones arrive.
        std::vector<std::int32_t> statuses;
        // Stops at the first repair that rebuilds something; the bound of 64 ends the test if none
        // does.
        for (int tries = 0; tries < 64 && (statuses.empty() || statuses.back() != RLC_REBUILT); ++tries) {
            const std::int32_t st = link.decoder.decode_repair(link.repair()).status;
            // Redundant repairs are left out, so the list shows just those that changed what the
            // decoder knows.
            if (st != RLC_REDUNDANT) statuses.push_back(st);
        }
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), RLC_REBUILT) << int(m);
        if (m == 8) {
            // Dense GF(2^8) repairs are independent here: the first is stored with two unknowns
            // and the second solves both.
            EXPECT_EQ(statuses, (std::vector<std::int32_t>{RLC_USED, RLC_REBUILT}));
        }
        auto got = link.take();
        // The order in which the two frames come out is not part of this test, so they are sorted
        // by ESI.
        std::sort(got.begin(), got.end(), [](const Delivered& a, const Delivered& b) { return a.esi < b.esi; });
        const std::vector<Delivered> want = {link.expect(1, 1, true), link.expect(4, 4, true)};
        EXPECT_EQ(got, want) << int(m);
        // A solved equation must not linger and go on taking memory.
        EXPECT_EQ(link.decoder.equation_count(), 0u);
    }
}

TEST(Decoder, RepeatedAndConflictingRepairs) {
    Link link(16, 8, 16);
    for (int i = 0; i < 4; ++i) link.encode(10);
    // Frames 1 and 3 stay missing, so a single repair cannot be solved and remains stored, ready
    // to be compared with its repeats.
    for (std::size_t i : {0u, 2u}) link.deliver_source(i);
    const Bytes repair = link.repair();
    EXPECT_EQ(link.decoder.decode_repair(repair).status, RLC_USED);
    EXPECT_EQ(link.decoder.decode_repair(repair).status, RLC_DUPLICATE);
    Bytes changed = repair;
    // The last byte belongs to the repair symbol, so the header still names the same equation but
    // its value differs.
    changed.back() ^= 0x40;
    EXPECT_EQ(link.decoder.decode_repair(changed).status, RLC_CONFLICT);
    EXPECT_EQ(link.decoder.equation_count(), 1u) << "neither repeat added an equation";
}

// Once frame 1 is rebuilt, its late source is judged against the rebuilt content: equal is a
// duplicate, while a changed byte or another flow is a conflict. None of them delivers the frame
// again.
TEST(Decoder, SourceOfARebuiltFrame) {
    Link link(16, 8, 16);
    for (int i = 0; i < 3; ++i) link.encode(10);
    link.deliver_source(0);
    link.deliver_source(2);
    ASSERT_EQ(link.decoder.decode_repair(link.repair()).status, RLC_REBUILT);
    EXPECT_EQ(link.deliver_source(1), RLC_DUPLICATE);
    Bytes changed = link.bodies[1];
    changed[0] ^= 1;
    EXPECT_EQ(link.decoder.decode_source(Link::flow, changed).status, RLC_CONFLICT);
    EXPECT_EQ(link.decoder.decode_source(Link::flow + 1, link.bodies[1]).status, RLC_CONFLICT) << "other flow byte";
    EXPECT_EQ(link.take().size(), 3u) << "the rebuilt frame is delivered once";
    // A frame that arrived normally is still recognised after its delivery was taken from the
    // list.
    EXPECT_EQ(link.deliver_source(0), RLC_DUPLICATE);
}

// With all three sources in, a repair has no unknown left. A true one reduces to zero on both
// sides and is redundant; one with an altered symbol leaves a nonzero value and is a
// contradiction.
TEST(Decoder, RepairsThatAddNothingOrContradict) {
    Link link(16, 8, 16);
    for (int i = 0; i < 3; ++i) link.encode(10);
    const Bytes repair = link.repair();
    for (std::size_t i = 0; i < 3; ++i) link.deliver_source(i);
    EXPECT_EQ(link.decoder.decode_repair(repair).status, RLC_REDUNDANT);
    // A fresh repair is used because changing the first one would test a conflicting repeat
    // instead.
    Bytes wrong = link.repair();
    wrong[repair_payload_id_len] ^= 1;
    EXPECT_EQ(link.decoder.decode_repair(wrong).status, RLC_CONTRADICTION);
}

// The decoder starts at ESI 0 with a window of 4, and ESI 6 lies 6 beyond the highest. Single far
// packets are held back, so one stray ESI cannot push the window past frames still wanted.
TEST(Decoder, JumpIsBelievedOnTheThirdDistinctPacket) {
    Link link(16, 4, 4);
    for (int i = 0; i < 12; ++i) link.encode(10);
    EXPECT_EQ(link.deliver_source(0), RLC_USED);
    // ESIs 6, 7 and 8 are more than W = 4 beyond the highest (0).
    const DecodeResult held = link.decoder.decode_source(Link::flow, link.bodies[6]);
    EXPECT_EQ(held.status, RLC_STALE);
    EXPECT_TRUE(held.held_for_jump);
    EXPECT_EQ(link.deliver_source(6), RLC_STALE) << "the same packet counts once";
    EXPECT_TRUE(link.decoder.decode_source(Link::flow, link.bodies[7]).held_for_jump);
    const DecodeResult confirmed = link.decoder.decode_source(Link::flow, link.bodies[8]);
    EXPECT_EQ(confirmed.status, RLC_USED);
    EXPECT_FALSE(confirmed.held_for_jump);
    EXPECT_EQ(link.decoder.highest(), Esi{8} + esi_offset);
    const auto got = link.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].esi, 8u) << "only the packet that confirmed the jump is taken";
    // The window is now ESIs 5 to 8, so frame 7 fits. Being held earlier did not mark it as seen.
    EXPECT_EQ(link.deliver_source(7), RLC_USED) << "the new window takes the earlier packets now";
}

TEST(Decoder, PacketWithinTheWindowCancelsAJumpRun) {
    Link link(16, 4, 4);
    for (int i = 0; i < 12; ++i) link.encode(10);
    link.deliver_source(0);
    EXPECT_EQ(link.deliver_source(6), RLC_STALE);
    EXPECT_EQ(link.deliver_source(7), RLC_STALE);
    EXPECT_EQ(link.deliver_source(1), RLC_USED);
    // Without frame 1 in between, this would be the third distinct far packet and would confirm
    // the jump. It is still 7 beyond the new highest of 1.
    EXPECT_EQ(link.deliver_source(8), RLC_STALE) << "the run starts over";
}

TEST(Decoder, FrameOlderThanTheWindowIsNeverDelivered) {
    Link link(16, 16, 16);
    link.encode(10);
    link.encode(10);
    const Bytes early_repair = link.repair();  // covers ESIs 0 and 1
    link.deliver_source(0);
    // Frame 1 is left out and the stream runs on to ESI 19. A window of 16 then begins at ESI 4,
    // above both symbols of the early repair.
    for (int i = 2; i < 20; ++i) link.deliver_source(link.encode(10));
    link.take();
    const DecodeResult late = link.decoder.decode_repair(early_repair);
    EXPECT_EQ(late.status, RLC_STALE);
    EXPECT_FALSE(late.held_for_jump) << "below the window is stale, not a jump";
    EXPECT_TRUE(link.take().empty());
}

// A repair over one hand-made symbol whose header claims a frame of more than W symbols.
TEST(Decoder, GuessedFrameLongerThanTheWindowIsDropped) {
    // Frame and prefix make 203 bytes, which is 26 symbols of 8 where the window holds 4.
    const std::uint16_t e = 8;
    Decoder decoder(DecoderSettings{e, 8, 4, 1 << 20});
    std::uint8_t symbol[e] = {1, 0, 200, 0, 0, 0, 0, 0};  // flow 1, L = 200: 26 symbols
    std::uint8_t coef = 0;
    ASSERT_EQ(generate_coding_coefficients(7, &coef, 1, 15, 8), 0);
    Bytes payload(repair_payload_id_len + e);
    write_repair_payload_id(payload.data(), {7, 15, 1, 0});
    // Multiplying by the coefficient makes the payload a true repair over this single symbol, so
    // the decoder solves for exactly these bytes.
    for (int i = 0; i < e; ++i) payload[repair_payload_id_len + i] = gf::mul(coef, symbol[i]);
    // The status reports that the symbol was solved. The frame it announces cannot fit the window,
    // so nothing is delivered.
    EXPECT_EQ(decoder.decode_repair(payload).status, RLC_REBUILT);
    EXPECT_TRUE(decoder.decoded().empty());
}

// The prefix of 3 bytes is itself spread over 3, 2 or 1 symbols. At E = 1 the frames take 7, 5 and
// 4 symbols, which just fill the window of 16; a longer frame would push the first one out.
TEST(Decoder, SymbolsShorterThanTheFramePrefix) {
    for (std::uint16_t e : {1, 2, 3}) {
        Link link(e, 16, 16);
        link.encode(4);
        link.encode(2);
        link.encode(1);
        link.deliver_source(0);
        link.deliver_source(2);
        link.take();
        // Frame 1 spans several symbols: enough repair symbols rebuild all of them.
        EXPECT_EQ(link.decoder.decode_repair(link.repair(8)).status, RLC_REBUILT) << e;
        const auto got = link.take();
        ASSERT_EQ(got.size(), 1u) << e;
        EXPECT_EQ(got[0].bytes, link.frames[1]) << e;
    }
}

TEST(Decoder, MalformedAndOverLimitPackets) {
    Link link(16, 8, 4);
    // The longest frame for W = 4 has 64 - 3 = 61 bytes; one byte more makes 65 with the prefix
    // and needs a fifth symbol.
    const Bytes too_long(16 * 4 - 3 + 1 + 4, 0);  // 5 symbols for W = 4
    EXPECT_EQ(link.decoder.decode_source(1, Bytes{1, 2, 3}).status, RLC_INVALID);
    EXPECT_EQ(link.decoder.decode_source(1, too_long).status, RLC_INVALID);
    Bytes repair(repair_payload_id_len + 16);
    write_repair_payload_id(repair.data(), {0, 15, 5, 0});
    EXPECT_EQ(link.decoder.decode_repair(repair).status, RLC_INVALID) << "NSS above W";
    write_repair_payload_id(repair.data(), {0, 15, 0, 0});
    EXPECT_EQ(link.decoder.decode_repair(repair).status, RLC_INVALID) << "NSS 0";
    repair.push_back(0);
    // NSS 2 is valid again, so the extra byte is the one thing left to refuse: 17 bytes are not a
    // multiple of 16.
    write_repair_payload_id(repair.data(), {0, 15, 2, 0});
    EXPECT_EQ(link.decoder.decode_repair(repair).status, RLC_INVALID) << "not whole symbols";
    // A refused packet must not set the window, or a malformed one could decide where the stream
    // begins.
    EXPECT_FALSE(link.decoder.started());
}

TEST(Decoder, DecodedListLimitRefusesUntilEmptied) {
    // The byte limit is at least 64 KiB; frames of 60000 bytes fill it on the second.
    Link link(1024, 64, 64, 8, 15, 0, 1 << 16);
    link.encode(60000);
    link.encode(60000);
    EXPECT_EQ(link.deliver_source(0), RLC_USED);
    // The refused packet leaves no trace: after the list is emptied the same packet is used, not
    // reported as a duplicate.
    EXPECT_EQ(link.deliver_source(1), RLC_LIMIT);
    link.take();
    EXPECT_EQ(link.deliver_source(1), RLC_USED);
}

TEST(Decoder, MemoryLimitGivesUpTheOldestEquations) {
    // W x E = 64 bytes of symbols, limit 128: room for a few short rows only.
    Link link(8, 8, 8, 8, 15, 0, 128);
    // Two of every three frames are lost while each round adds one repair, so there are more
    // unknowns than equations and rows pile up against the limit.
    for (int i = 0; i < 40; ++i) {
        link.encode(3);
        if (i % 3 == 0) link.deliver_source(static_cast<std::size_t>(i));
        (void)link.decoder.decode_repair(link.repair()).status;
        // Checked in each round, since an excess in the middle could be gone by the end.
        EXPECT_LE(link.decoder.limited_bytes(), 128u) << i;
    }
    EXPECT_GT(link.decoder.low(), link.decoder.highest() - 8) << "the floor rose";
}

// The five frames have ESIs 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 and 2. The lost one is the first after
// the wrap, so both the repair's span and the window cross it.
TEST(Decoder, EsisWrapAroundTheirRange) {
    Link link(16, 8, 16, 8, 15, 0xFFFFFFFEu);
    for (int i = 0; i < 5; ++i) link.encode(10);
    for (std::size_t i : {0u, 1u, 3u, 4u}) link.deliver_source(i);
    EXPECT_EQ(link.decoder.decode_repair(link.repair()).status, RLC_REBUILT);
    const auto got = link.take();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got.back(), link.expect(2, 0, true));
}

}  // namespace
}  // namespace mirantel::linkcoding
