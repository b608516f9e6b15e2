/*
 * Checks beacons byte by byte, the parsing of queries and the limit on replies, with chosen inputs
 * and no network. A fixed key set goes through build_beacon, and the test puts the signed message
 * together on its own before it verifies the signature, so builder and checker cannot share a
 * mistake. Queries come from a helper whose defaults are valid, and each bad row departs from them
 * in one respect. The limiter takes its time as an argument and keeps state between calls, so the
 * order of the steps in its tests matters.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/beacon.h"
#include "tests/support/crypto_env.h"

namespace mirantel {
namespace {

BeaconKeys test_keys() {
    BeaconKeys k;
    for (std::size_t i = 0; i < 32; ++i) k.ed25519_seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The public key must come from the seed, or the signature could not verify.
    k.ed25519_public = crypto::ed25519_public_key(k.ed25519_seed);
    // A plain falling pattern from 200 to 169 is enough, since the key is only copied into the
    // beacon and signed, never used for an exchange.
    for (std::size_t i = 0; i < 32; ++i) k.x25519_public[i] = static_cast<std::uint8_t>(200 - i);
    return k;
}

// Reads eight bytes, the highest first; the caller must make sure that at + 8 stays within the
// vector.
std::uint64_t be64(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = v << 8 | b[at + i];
    return v;
}

TEST(Beacon, LayoutAndSignatureOverTheExactMessage) {
    const BeaconKeys keys = test_keys();
    const BeaconField field{0, 0, 0, 0, 0, 0, 0x01, 0x02};
    // An empty name, a 9-byte one and a 32-byte one give beacons of 147, 156 and 179 bytes.
    for (const std::string& name : std::vector<std::string>{"", "Base Camp", std::string(32, 'x')}) {
        SCOPED_TRACE(name);
        auto b = build_beacon(keys, beacon_kind_announcement, 0x03, 4433, 4433, field, name);
        ASSERT_TRUE(b);
        // 83 bytes come before the name and the 64-byte signature follows it.
        ASSERT_EQ(b->size(), 147 + name.size());
        EXPECT_EQ(std::string(b->begin(), b->begin() + 4), "MRD1");
        EXPECT_EQ((*b)[4], 2);
        EXPECT_EQ((*b)[5], 0x03);
        EXPECT_EQ((*b)[6] << 8 | (*b)[7], 4433);
        EXPECT_EQ((*b)[8] << 8 | (*b)[9], 4433);
        EXPECT_EQ(be64(*b, 10), 0x0102u);
        EXPECT_TRUE(std::equal(keys.x25519_public.begin(), keys.x25519_public.end(), b->begin() + 18));
        EXPECT_TRUE(std::equal(keys.ed25519_public.begin(), keys.ed25519_public.end(), b->begin() + 50));
        EXPECT_EQ((*b)[82], name.size());
        EXPECT_EQ(std::string(b->begin() + 83, b->begin() + 83 + static_cast<long>(name.size())), name);

        // The signed message is built here independently: label, bytes 4..17, X25519 key, n, name.
        std::vector<std::uint8_t> msg;
        msg.reserve(128);
        for (char c : beacon_label) msg.push_back(static_cast<std::uint8_t>(c));
        msg.insert(msg.end(), b->begin() + 4, b->begin() + 18);
        msg.insert(msg.end(), keys.x25519_public.begin(), keys.x25519_public.end());
        msg.push_back(static_cast<std::uint8_t>(name.size()));
        msg.insert(msg.end(), name.begin(), name.end());
        // The fixed part is an 11-byte label, 14 header bytes, the 32-byte key and the length
        // byte.
        ASSERT_EQ(msg.size(), 58 + name.size());
        EXPECT_EQ(beacon_signed_message(*b), msg);
        // The signature starts right behind the name, so its offset moves with the name's length.
        const std::span<const std::uint8_t> sig(b->data() + 83 + name.size(), 64);
        EXPECT_TRUE(crypto::ed25519_verify(keys.ed25519_public, sig, msg));
        // The Ed25519 key at offset 50 is not covered: changing it keeps the signature valid,
        // changing any signed byte breaks it.
        auto other = *b;
        other[50] ^= 1;
        EXPECT_EQ(beacon_signed_message(other), msg);
        // These are the first signed byte, the last byte of the field, the first of the X25519 key
        // and the name length. Flipping the last turns 0 into 1, 9 into 8 and 32 into 33, so the
        // name itself is cut differently too.
        for (std::size_t at : {std::size_t{4}, std::size_t{17}, std::size_t{18}, std::size_t{82}}) {
            auto bad = *b;
            bad[at] ^= 1;
            EXPECT_FALSE(crypto::ed25519_verify(keys.ed25519_public, sig, beacon_signed_message(bad))) << at;
        }
    }
    // A length of 256 does not fit the single length byte; cut to 8 bits it would read as 0.
    EXPECT_FALSE(build_beacon(keys, 2, 2, 1, 0, field, std::string(256, 'x')));
}

// Bit 0x02 is set in every case, a port other than zero adds 0x01 and the second argument adds
// 0x04.
TEST(Beacon, FlagsSayWhatIsAvailable) {
    EXPECT_EQ(beacon_flags(0, false), 0x02);
    EXPECT_EQ(beacon_flags(4433, false), 0x03);
    EXPECT_EQ(beacon_flags(0, true), 0x06);
    EXPECT_EQ(beacon_flags(1, true), 0x07);
}

// The defaults make a valid query. Bytes 6 to 13 hold their own index, so a field read from the
// wrong offset shows, and the 0xAA filler stands for content the parser must not mind. The length
// checks allow a short query without writing past its end.
std::vector<std::uint8_t> query(std::size_t len, std::uint8_t kind = 1, std::uint8_t flags = 0, char m = 'M') {
    std::vector<std::uint8_t> q(len, 0xAA);
    const std::string magic = {m, 'R', 'D', '1'};
    for (std::size_t i = 0; i < 4 && i < len; ++i) q[i] = static_cast<std::uint8_t>(magic[i]);
    if (len > 5) q[4] = kind, q[5] = flags;
    for (std::size_t i = 6; i < 14 && i < len; ++i) q[i] = static_cast<std::uint8_t>(i);
    return q;
}

TEST(Beacon, OnlyWellFormedQueriesOfAtLeast192BytesCount) {
    struct Row { const char* label; std::vector<std::uint8_t> q; bool ok; };
    const Row rows[] = {
        {"192 bytes", query(192), true},
        {"1500 bytes", query(1500), true},
        {"191 bytes", query(191), false},
        {"empty", {}, false},
        {"kind 2", query(192, 2), false},
        {"kind 3", query(192, 3), false},
        {"flags set", query(192, 1, 1), false},
        {"wrong magic", query(192, 1, 0, 'm'), false},
    };
    for (const Row& r : rows) {
        auto field = parse_beacon_query(r.q);
        EXPECT_EQ(field.has_value(), r.ok) << r.label;
        if (field) {
            EXPECT_EQ(*field, (BeaconField{6, 7, 8, 9, 10, 11, 12, 13})) << r.label;
        }
    }
}

TEST(BeaconLimiter, FiveRepliesPerSecondPerAddress) {
    BeaconLimiter l;
    const IpAddress a = IpAddress::v4(10, 0, 0, 1), b = IpAddress::v4(10, 0, 0, 2);
    // Times are in microseconds, so 1'000'000 is one second.
    const std::int64_t t0 = 50'000'000;
    struct Step { std::int64_t at; IpAddress who; bool allowed; };
    const Step steps[] = {
        {t0, a, true}, {t0 + 1, a, true}, {t0 + 2, a, true}, {t0 + 3, a, true}, {t0 + 4, a, true},
        {t0 + 5, a, false},          // sixth within the second
        {t0 + 6, b, true},           // another address has its own window
        {t0 + 999'999, a, false},
        {t0 + 1'000'000, a, true},   // a new window one second after the first
        {t0 + 1'000'001, a, true},
    };
    for (const Step& s : steps) EXPECT_EQ(l.allow(s.who, s.at), s.allowed) << s.at - t0;
}

TEST(BeaconLimiter, HoldsAtMost256AddressesDroppingExpiredThenTheOldest) {
    BeaconLimiter l;
    const std::int64_t t0 = 10'000'000;
    // The index is spread over the last two octets: 1000 becomes 10.1.3.232.
    auto addr = [](int i) { return IpAddress::v4(10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)); };
    // Each address starts one microsecond after the one before, so which window is the oldest is
    // never in doubt.
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(l.allow(addr(i), t0 + i));
    EXPECT_EQ(l.size(), 256u);
    // Full and nobody expired: the oldest window (address 0) makes room for a new address.
    EXPECT_TRUE(l.allow(addr(1000), t0 + 300));
    EXPECT_EQ(l.size(), 256u);
    // Still full: the next query first pushes out the next oldest (address 1)...
    EXPECT_TRUE(l.allow(addr(255), t0 + 400));
    EXPECT_EQ(l.size(), 255u);
    // ...while the others keep their windows: address 255 has three replies left, then none.
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(l.allow(addr(255), t0 + 500));
    EXPECT_FALSE(l.allow(addr(255), t0 + 500));
    EXPECT_EQ(l.size(), 255u);
    // With 255 entries there is room, so nobody is pushed out and the count returns to 256.
    EXPECT_TRUE(l.allow(addr(1), t0 + 600));   // dropped before, so a fresh window
    EXPECT_EQ(l.size(), 256u);
    // A second later every window has expired: they all go at once.
    EXPECT_TRUE(l.allow(addr(2000), t0 + 2'000'000));
    EXPECT_EQ(l.size(), 1u);
}

}  // namespace
}  // namespace mirantel
