/*
 * Checks GF(2^8) arithmetic against slow_mul, a bitwise multiplication that uses no tables. The
 * tests go from fixed values through the layout of the exp, log and inverse table to mul and the
 * split table over all 65536 pairs, and end with the field laws.
 */
#include "linkcoding/gf256.h"

#include <gtest/gtest.h>

namespace mirantel::linkcoding::gf {
namespace {

// Shift-and-add multiplication modulo 0x11D, independent of the tables.
std::uint8_t slow_mul(unsigned a, unsigned b) {
    unsigned r = 0;
    while (b != 0) {
        if (b & 1) r ^= a;
        b >>= 1;
        a <<= 1;
        // Reducing as soon as bit 8 appears keeps a within a byte. For 2 x 0x80, a reaches 0x100
        // after seven doublings, becomes 0x1D, and is then added for bit 7 of b.
        if (a & 0x100) a ^= 0x11D;
    }
    return static_cast<std::uint8_t>(r);
}

TEST(Gf256, KnownProductsAndTableEntries) {
    EXPECT_EQ(mul(2, 0x80), 0x1D);
    EXPECT_EQ(field_table().exp(8), 0x1D);
    EXPECT_EQ(inverse(2), 0x8E);
    // These two are inverses in the AES field, modulo 0x11B; a product other than 1 tells the two
    // polynomials apart.
    EXPECT_EQ(mul(0x53, 0xCA), 0x8F);
    EXPECT_EQ(inverse(0), 0);
}

TEST(Gf256, TableLayoutIsExpExpLogInverse) {
    const FieldTable& t = field_table();
    // The exp values repeat after 255 entries, up to byte 511, so the sum of two logs, at most
    // 508, is a valid exponent without a modulo.
    for (unsigned i = 0; i <= 256; ++i) EXPECT_EQ(t.bytes[255 + i], t.bytes[i % 255]) << i;
    for (unsigned a = 1; a < 256; ++a) {
        EXPECT_EQ(t.exp(t.log(static_cast<std::uint8_t>(a))), a);
        EXPECT_EQ(t.inverse(static_cast<std::uint8_t>(a)), t.exp(255 - t.log(static_cast<std::uint8_t>(a))));
    }
    // 2 generates the whole multiplicative group.
    bool seen[256] = {};
    for (unsigned i = 0; i < 255; ++i) seen[t.exp(i)] = true;
    for (unsigned a = 1; a < 256; ++a) EXPECT_TRUE(seen[a]) << a;
}

TEST(Gf256, EveryProductMatchesShiftAndAddAndSplitTable) {
    const SplitTable& split = split_table();
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            const auto p = mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
            ASSERT_EQ(p, slow_mul(a, b)) << a << "*" << b;
            // Multiplication distributes over the nibbles of b: for b = 0xCA the product is
            // low[0xA] ^ high[0xC].
            ASSERT_EQ(p, split.entry[a].low[b & 15] ^ split.entry[a].high[b >> 4]) << a << "*" << b;
        }
    }
}

TEST(Gf256, FieldLawsOnAllPairs) {
    for (unsigned a = 0; a < 256; ++a) {
        const auto ua = static_cast<std::uint8_t>(a);
        if (a != 0) {
            ASSERT_EQ(mul(ua, inverse(ua)), 1) << a;
        }
        ASSERT_EQ(mul(ua, 1), ua);
        ASSERT_EQ(mul(ua, 0), 0);
        for (unsigned b = 0; b < 256; ++b) {
            const auto ub = static_cast<std::uint8_t>(b);
            ASSERT_EQ(mul(ua, ub), mul(ub, ua));
            // Distributivity and associativity against a few third operands that exercise
            // every bit position.
            for (std::uint8_t c : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0x53}, std::uint8_t{0xFF}}) {
                ASSERT_EQ(mul(ua, ub ^ c), mul(ua, ub) ^ mul(ua, c));
                ASSERT_EQ(mul(mul(ua, ub), c), mul(ua, mul(ub, c)));
            }
        }
    }
}

}  // namespace
}  // namespace mirantel::linkcoding::gf
