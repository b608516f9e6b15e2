/*
 * Checks how EncodingWindow cuts frames into fixed-size symbols, holds them in a sliding window
 * and combines them into repair symbols. make_window configures a window, frame_of supplies
 * repeatable data and encode_frame feeds it in; the tests then read back counts, metadata, symbols
 * and output bytes. Expected symbols and combinations are rebuilt outside the window class. Repair
 * tests encode frames first, because make_repair works on what the window holds at the time of the
 * call.
 */
#include "linkcoding/encoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "linkcoding/coefficients.h"
#include "linkcoding/gf256.h"
#include "linkcoding/packet.h"
#include "linkcoding/rlc.h"
#include "tests/support/vectors.h"

namespace mirantel::linkcoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

EncodingWindow make_window(std::uint16_t e, std::uint16_t w, std::uint8_t m = 8, std::uint8_t dt = 15,
                           std::uint32_t first_esi = 0, std::uint16_t first_key = 0) {
    EncodingWindow window;
    window.configure({e, w, m, dt, first_esi, first_key});
    return window;
}

// Deterministic, so a test can build the same frame again. The step of 11 is odd, so byte values
// repeat only after 256 positions, and the seed shifts the sequence: seed 1 starts 38, 49, 60.
Bytes frame_of(std::size_t n, std::uint8_t seed) {
    Bytes f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<std::uint8_t>(seed * 37 + i * 11 + 1);
    return f;
}

// The symbols a frame should occupy, built here independently: flow byte, 16-bit length,
// frame, zero padding up to whole symbols.
std::vector<Bytes> expected_symbols(std::uint8_t flow, const Bytes& frame, std::size_t e) {
    // High byte of the length first. The casts keep 16 bits, so frames passed here must stay
    // within 65535 bytes.
    Bytes block = {flow, static_cast<std::uint8_t>(frame.size() >> 8), static_cast<std::uint8_t>(frame.size())};
    block.insert(block.end(), frame.begin(), frame.end());
    // Rounds up to a multiple of E: 78 bytes plus the 3-byte prefix make 81, and (81 + 79) / 80 *
    // 80 = 160, two symbols ending in 79 zeros.
    block.resize((block.size() + e - 1) / e * e, 0);
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < block.size(); at += e) out.emplace_back(block.begin() + at, block.begin() + at + e);
    return out;
}

Bytes window_symbol(const EncodingWindow& w, std::uint32_t i) {
    const std::uint8_t* p = w.symbol(i);
    return {p, p + w.settings().symbol_size};
}

TEST(EncodeFrame, SymbolCountsAroundTheSymbolSize) {
    struct Case {
        std::uint16_t e;
        std::size_t len;
        std::uint32_t symbols;
    };
    // The 3 prefix bytes count towards the symbols: at E = 80, 77 bytes fill one symbol exactly
    // and 78 spill into a second. With E = 1 even an empty frame takes 3 symbols, as the prefix
    // itself is split.
    const Case cases[] = {{80, 77, 1}, {80, 78, 2}, {80, 0, 1}, {80, 157, 2}, {80, 158, 3}, {1, 0, 3}, {2, 1, 2},
                          {3, 0, 1},   {3, 1, 2}};
    for (const Case& c : cases) {
        EncodingWindow w = make_window(c.e, 64);
        const Bytes frame = frame_of(c.len, 1);
        Bytes body;
        ASSERT_EQ(w.encode_frame(9, frame.data(), static_cast<std::uint32_t>(frame.size()), 1000, body), RLC_OK);
        EXPECT_EQ(w.count(), c.symbols) << "E " << c.e << " L " << c.len;
        EXPECT_EQ(w.next_esi(), c.symbols);
    }
}

TEST(EncodeFrame, SymbolsHoldThePrefixedFrameAndBodyCarriesTheEsi) {
    for (std::uint16_t e : {1, 2, 3, 5, 80, 112}) {
        // Starting two below the 32-bit wrap takes the ESI past 0xFFFFFFFF to 0 within the first
        // three frames at each E. Nothing is evicted: E = 1 needs the most room, 3 + 4 + 5 + 80 +
        // 303 = 395 symbols, so indices from `before` on stay put.
        EncodingWindow w = make_window(e, 4095, 8, 15, 0xFFFFFFFE);
        std::uint32_t esi = 0xFFFFFFFE;
        for (std::size_t len : {0u, 1u, 2u, 77u, 300u}) {
            const Bytes frame = frame_of(len, static_cast<std::uint8_t>(len));
            Bytes body;
            const std::uint32_t before = w.count();
            ASSERT_EQ(w.encode_frame(0x42, frame.data(), static_cast<std::uint32_t>(len), 5, body), RLC_OK);
            Bytes expected_body = frame;
            expected_body.resize(len + 4);
            // The body is the plain frame followed by the ESI of its first symbol; the length
            // prefix and padding appear in the window alone.
            put_u32(expected_body.data() + len, esi);
            EXPECT_EQ(body, expected_body) << "E " << e << " L " << len;
            const auto symbols = expected_symbols(0x42, frame, e);
            ASSERT_EQ(w.count() - before, symbols.size());
            for (std::uint32_t k = 0; k < symbols.size(); ++k) {
                EXPECT_EQ(window_symbol(w, before + k), symbols[k]) << "E " << e << " L " << len << " symbol " << k;
                EXPECT_EQ(w.meta(before + k).esi, esi + k);
            }
            esi += static_cast<std::uint32_t>(symbols.size());
        }
    }
}

TEST(EncodeFrame, RoomIsMadeByEvictingWholeFrames) {
    // W = 8 and 3-symbol frames (E = 80, 200 bytes + 3 = 203 -> 3 symbols).
    EncodingWindow w = make_window(80, 8);
    const Bytes frame = frame_of(200, 3);
    Bytes body;
    // The third frame would bring the count to 9, above 8, so the oldest 3 symbols go first and
    // the count returns to 6. From then on the head ESI moves by 3 per frame.
    const std::uint32_t counts[] = {3, 6, 6, 6, 6};
    const std::uint32_t first_esi[] = {0, 0, 3, 6, 9};
    for (int f = 0; f < 5; ++f) {
        ASSERT_EQ(w.encode_frame(1, frame.data(), 200, 1000 + f, body), RLC_OK);
        EXPECT_EQ(w.count(), counts[f]) << "after frame " << f;
        EXPECT_EQ(w.meta(0).esi, first_esi[f]) << "after frame " << f;
        EXPECT_EQ(w.meta(0).frame_index, w.meta(2).frame_index) << "the head frame is whole";
    }
    // A 1-symbol frame now fits beside the two 3-symbol frames; the next 3-symbol frame evicts
    // only the oldest frame (3 symbols) to make room for itself.
    ASSERT_EQ(w.encode_frame(1, frame.data(), 10, 2000, body), RLC_OK);
    EXPECT_EQ(w.count(), 7u);
    ASSERT_EQ(w.encode_frame(1, frame.data(), 200, 2001, body), RLC_OK);
    EXPECT_EQ(w.count(), 7u);
    // The window held 7 symbols from ESI 9 on; 7 + 3 = 10 does not fit, so ESIs 9 to 11 left.
    EXPECT_EQ(w.meta(0).esi, 12u);
    EXPECT_EQ(w.next_frame_index(), 7u);
}

TEST(EncodeFrame, RefusalsChangeNothing) {
    EncodingWindow w = make_window(80, 8);
    Bytes body = {1, 2, 3};
    const Bytes big(65536);
    // 638 bytes plus the prefix make 641, one more than the 640 that eight symbols hold.
    const Bytes nine_symbols(8 * 80 - 2);
    ASSERT_EQ(w.encode_frame(1, big.data(), 10, 7, body), RLC_OK);
    const Bytes before = body;
    struct Case {
        const char* name;
        const std::uint8_t* frame;
        std::uint32_t len;
        std::int32_t status;
    };
    const Case cases[] = {
        {"null frame with a length", nullptr, 1, RLC_INVALID},
        {"65536 bytes", big.data(), 65536, RLC_INVALID},
        {"needs 9 symbols of 8", nine_symbols.data(), static_cast<std::uint32_t>(nine_symbols.size()), RLC_LIMIT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(w.encode_frame(1, c.frame, c.len, 9, body), c.status) << c.name;
        EXPECT_EQ(w.count(), 1u) << c.name;
        EXPECT_EQ(w.next_esi(), 1u) << c.name;
        EXPECT_EQ(w.next_frame_index(), 1u) << c.name;
        EXPECT_EQ(body, before) << c.name;
    }
    EXPECT_EQ(w.encode_frame(1, nullptr, 0, 9, body), RLC_OK) << "an empty frame may have no pointer";

    EncodingWindow unconfigured;
    EXPECT_EQ(unconfigured.encode_frame(1, big.data(), 1, 0, body), RLC_UNCONFIGURED);
    EXPECT_EQ(unconfigured.make_repair(1, body), RLC_UNCONFIGURED);

    // The largest frame is accepted when the window holds its 820 symbols.
    EncodingWindow wide = make_window(80, 820);
    // 65535 + 3 = 65538 bytes, and 819 symbols of 80 hold only 65520, hence 820. The body is 4
    // bytes longer than the frame because of the ESI.
    EXPECT_EQ(wide.encode_frame(1, big.data(), 65535, 0, body), RLC_OK);
    EXPECT_EQ(wide.count(), 820u);
    EXPECT_EQ(body.size(), 65539u);
}

TEST(ExpireWindow, DropsSymbolsAtOrBeforeTheLimit) {
    EncodingWindow w = make_window(80, 16);
    Bytes body;
    const Bytes frame = frame_of(100, 1);  // 2 symbols each
    for (std::int64_t deadline : {100, 200, 300}) {
        ASSERT_EQ(w.encode_frame(1, frame.data(), 100, deadline, body), RLC_OK);
    }
    // 99 removes nothing, 100 removes both symbols of the first frame, and 299 takes the frame due
    // at 200 but leaves the one due at 300.
    w.expire_window(99);
    EXPECT_EQ(w.count(), 6u);
    w.expire_window(100);
    EXPECT_EQ(w.count(), 4u);
    EXPECT_EQ(w.meta(0).esi, 2u);
    w.expire_window(299);
    EXPECT_EQ(w.count(), 2u);
    w.expire_window(INT64_MAX);
    EXPECT_EQ(w.count(), 0u);
    EXPECT_EQ(w.make_repair(1, body), RLC_UNCONFIGURED) << "an empty window makes no repair";
}

// Fills a window with `frames` 1-symbol frames and returns the symbols, built independently.
std::vector<Bytes> fill(EncodingWindow& w, std::size_t frames) {
    std::vector<Bytes> symbols;
    Bytes body;
    for (std::size_t f = 0; f < frames; ++f) {
        // E - 3 bytes plus the prefix fill one symbol without padding, so E must be at least 3.
        const Bytes frame = frame_of(w.settings().symbol_size - 3, static_cast<std::uint8_t>(f));
        // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function
        // that returns a value.
        EXPECT_EQ(w.encode_frame(7, frame.data(), static_cast<std::uint32_t>(frame.size()), 1000, body), RLC_OK);
        symbols.push_back(expected_symbols(7, frame, w.settings().symbol_size)[0]);
    }
    return symbols;
}

TEST(MakeRepair, HeaderOfAFullGf256Window) {
    EncodingWindow w = make_window(112, 8, 8, 15, 0x01020304, 5);
    fill(w, 8);
    Bytes out;
    ASSERT_EQ(w.make_repair(1, out), RLC_OK);
    ASSERT_EQ(out.size(), 8u + 112u);
    // Key 0005, then f0 with density 15 in its high nibble, 08 for the eight symbols covered, and
    // the first ESI 01020304. One repair symbol uses up one key.
    EXPECT_EQ(test::hex(out.data(), 8), "0005f00801020304");
    EXPECT_EQ(w.repair_key(), 6);
}

TEST(MakeRepair, SymbolsAreTheLinearCombinationOfTheWindow) {
    struct Case {
        const char* name;
        std::uint8_t m, dt;
        std::uint32_t k;
        std::uint16_t first_key;
    };
    const Case cases[] = {
        {"GF(2^8) dt 15, one symbol", 8, 15, 1, 0},
        {"GF(2^8) dt 15, four rows and one more", 8, 15, 5, 100},
        {"GF(2^8) dt 6, key wrapping", 8, 6, 9, 65533},
        {"GF(2) dt 10, four rows and two more", 1, 10, 6, 40},
        {"GF(2) dt 0", 1, 0, 3, 7},
    };
    for (const Case& c : cases) {
        EncodingWindow w = make_window(112, 8, c.m, c.dt, 0, c.first_key);
        const auto symbols = fill(w, 11);  // the first 3 frames were evicted
        Bytes out;
        ASSERT_EQ(w.make_repair(c.k, out), RLC_OK) << c.name;
        ASSERT_EQ(out.size(), 8 + c.k * 112u) << c.name;
        EXPECT_EQ(get_u16(out.data()), c.first_key) << c.name;
        EXPECT_EQ(out[2], (c.dt << 4) | 0) << c.name;
        EXPECT_EQ(out[3], 8) << c.name;
        EXPECT_EQ(get_u32(out.data() + 4), 3u) << c.name;
        for (std::uint32_t i = 0; i < c.k; ++i) {
            std::vector<std::uint8_t> coefs(8);
            // Repair symbol i takes its coefficients from key first_key + i, cut to 16 bits:
            // starting at 65533, the fourth symbol uses key 0, and after nine the counter stands
            // at 6.
            ASSERT_EQ(generate_coding_coefficients(static_cast<std::uint16_t>(c.first_key + i), coefs.data(), 8, c.dt,
                                                   c.m),
                      0);
            Bytes expected(112, 0);
            for (std::size_t j = 0; j < 8; ++j) {
                // Coefficient j belongs to the j-th symbol still in the window, which is symbols[3
                // + j] after three evictions. Addition is XOR in both fields.
                for (std::size_t b = 0; b < 112; ++b) expected[b] ^= gf::mul(coefs[j], symbols[3 + j][b]);
            }
            EXPECT_EQ(Bytes(out.begin() + 8 + i * 112, out.begin() + 8 + (i + 1) * 112), expected)
                << c.name << " symbol " << i;
        }
        EXPECT_EQ(w.repair_key(), static_cast<std::uint16_t>(c.first_key + c.k)) << c.name;
    }
}

TEST(MakeRepair, GfTwoFullDensityRepeatsTheParityWithKeyZero) {
    // At density 15 over GF(2) each coefficient is 1, so a repair symbol is the XOR of the whole
    // window and no key could change it. The header then carries key 0 instead of 1234.
    EncodingWindow w = make_window(80, 8, 1, 15, 0, 1234);
    const auto symbols = fill(w, 5);
    Bytes parity(80, 0);
    for (const auto& s : symbols) {
        for (std::size_t b = 0; b < 80; ++b) parity[b] ^= s[b];
    }
    Bytes first, second;
    ASSERT_EQ(w.make_repair(1, first), RLC_OK);
    ASSERT_EQ(w.make_repair(1, second), RLC_OK);
    EXPECT_EQ(first, second);
    EXPECT_EQ(test::hex(first.data(), 8), "0000f00500000000");
    EXPECT_EQ(Bytes(first.begin() + 8, first.end()), parity);
    EXPECT_EQ(w.repair_key(), 1234) << "the key counter is not used";

    Bytes three;
    ASSERT_EQ(w.make_repair(3, three), RLC_OK);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Bytes(three.begin() + 8 + i * 80, three.begin() + 8 + (i + 1) * 80), parity);
}

TEST(MakeRepair, RefusesZeroAndOversizedCounts) {
    EncodingWindow w = make_window(65535, 2);
    fill(w, 1);
    Bytes out = {9};
    EXPECT_EQ(w.make_repair(0, out), RLC_INVALID);
    // 65538 x 65535 + 17 exceeds a 32-bit length.
    EXPECT_EQ(w.make_repair(65538, out), RLC_INVALID);
    EXPECT_EQ(out, Bytes{9});
    EXPECT_EQ(w.repair_key(), 0);
}

}  // namespace
}  // namespace mirantel::linkcoding
