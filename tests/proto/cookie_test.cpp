// MAC1, MAC2 and the CookieReply: what each one covers, the two accepted periods, the address
// binding and the reply that only the sender of one init can open.
#include <gtest/gtest.h>

#include <limits>

#include "proto/client.h"
#include "proto/cookie.h"
#include "proto/handshake.h"

namespace mirantel {
namespace {

constexpr std::int64_t sec = 1'000'000;

// Makes a fixed key from a seed, with bytes seed, seed + 3, seed + 6 and so on modulo 256.
// Different seeds give different keys, so each role in these tests has its own.
crypto::SecretKey key_of(std::uint8_t seed) {
    crypto::SecretKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 3 * i);
    return k;
}

// Holds one server and one init addressed to it. The checker sits in an optional because it can be
// built only after SetUp has derived the server's public key.
class CookieTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::crypto_init());
        server_public = crypto::x25519_public_key(key_of(1));
        checker.emplace(key_of(2), server_public);
        ClientHandshake hs(key_of(3), server_public);
        init = *hs.make_init(1, key_of(4));
    }

    // The init with MAC2 computed from `cookie`.
    InitBytes with_mac2(const Cookie& cookie) const {
        InitBytes copy = init;
        // MAC2 covers all bytes before its own field, MAC1 included, so it must be computed after
        // MAC1 is in place.
        const Mac mac2 = compute_mac2(cookie, std::span(copy).first(init_mac2_off));
        std::copy(mac2.begin(), mac2.end(), copy.begin() + init_mac2_off);
        return copy;
    }

    crypto::Key32 server_public{};
    std::optional<CookieChecker> checker;
    InitBytes init{};
    const IpAddress ip = IpAddress::v4(192, 0, 2, 1);
};

TEST_F(CookieTest, Mac1CoversEveryByteBeforeIt) {
    const auto key = mac1_key(server_public);
    ASSERT_TRUE(check_mac1(key, init, init_mac1_off));
    // The loop runs through the MAC1 field as well, so a flipped bit in the MAC itself must fail
    // too.
    for (std::size_t i = 0; i < init_mac1_off + mac_len; ++i) {
        InitBytes bad = init;
        bad[i] ^= 0x01;
        EXPECT_FALSE(check_mac1(key, bad, init_mac1_off)) << i;
    }
    InitBytes later = init;
    later[150] ^= 0xFF;   // after MAC1: not covered
    EXPECT_TRUE(check_mac1(key, later, init_mac1_off));
    EXPECT_FALSE(check_mac1(mac1_key(crypto::x25519_public_key(key_of(9))), init, init_mac1_off));
    // MAC1 starts at byte 106, so 100 bytes cannot hold it. The check must return false without
    // reading past the end.
    EXPECT_FALSE(check_mac1(key, std::span(init).first(100), init_mac1_off));
}

TEST_F(CookieTest, Mac2AcceptsCurrentAndPreviousPeriodOnly) {
    struct Row {
        const char* name;
        std::int64_t made_at;
        std::int64_t checked_at;
        bool accepted;
    };
    // A period lasts 120 seconds. A cookie made at 119.9 s belongs to period 0; 239,999,999 us is
    // the last instant of period 1 and still accepts it, while 240,000,000 us starts period 2 and
    // does not. A cookie from period 1 is also refused when the clock reads period 0.
    const std::vector<Row> rows = {
        {"same instant", 5 * sec, 5 * sec, true},
        {"end of the next period", 119'900'000, 239'999'999, true},
        {"two periods later", 119'900'000, 240'000'000, false},
        {"earlier period than made", 130 * sec, 100 * sec, false},
        {"first period after start", 0, 119'999'999, true},
    };
    for (const auto& r : rows) {
        const auto sent = with_mac2(checker->cookie(ip, r.made_at, 0));
        EXPECT_EQ(checker->check_mac2(sent, ip, r.checked_at), r.accepted) << r.name;
    }
    EXPECT_FALSE(checker->check_mac2(init, ip, 5 * sec)) << "all-zero MAC2";
}

TEST_F(CookieTest, CookieIsBoundToTheAddressBytesAndFamily) {
    const auto sent = with_mac2(checker->cookie(ip, sec, 0));
    EXPECT_FALSE(checker->check_mac2(sent, IpAddress::v4(192, 0, 2, 2), sec));
    // This is the IPv4-mapped IPv6 form of the same address. It must not share a cookie with the
    // plain IPv4 form.
    IpAddress mapped;
    mapped.family = AddressFamily::ipv6;
    mapped.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    EXPECT_FALSE(checker->check_mac2(sent, mapped, sec));
    EXPECT_NE(checker->cookie(ip, sec, 0), CookieChecker(key_of(7), server_public).cookie(ip, sec, 0))
        << "the secret is part of the cookie";
}

TEST_F(CookieTest, PeriodsSaturateAtTheClockLimits) {
    const auto lo = std::numeric_limits<std::int64_t>::min();
    const auto hi = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(cookie_period(-1), 0);
    EXPECT_EQ(cookie_period(hi), hi / cookie_period_us);
    // Neither end overflows; both give a usable cookie.
    const auto sent = with_mac2(checker->cookie(ip, hi, 0));
    EXPECT_TRUE(checker->check_mac2(sent, ip, hi));
    // At the lowest clock value, looking up the previous period must not underflow.
    EXPECT_TRUE(checker->check_mac2(with_mac2(checker->cookie(ip, lo, 0)), ip, lo));
}

TEST_F(CookieTest, ReplyOpensOnlyWithTheMac1OfItsInit) {
    CookieNonce nonce{};
    nonce.fill(0x33);
    // The reply is 51 bytes: type 3, two zero bytes, the 12-byte nonce at 3, the sealed cookie at
    // 15 and the first four bytes of the init's MAC1 at 47.
    const auto reply = checker->make_cookie_reply(init, ip, 10 * sec, nonce);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[0], 3);
    EXPECT_EQ((*reply)[1], 0);
    EXPECT_EQ((*reply)[2], 0);
    EXPECT_TRUE(std::equal(reply->begin() + 3, reply->begin() + 15, nonce.begin()));
    EXPECT_TRUE(std::equal(reply->begin() + 47, reply->end(), init.begin() + 106));

    Mac mac1{};
    std::copy(init.begin() + init_mac1_off, init.begin() + init_mac1_off + mac_len, mac1.begin());
    const auto ck = cookie_key(server_public);
    const auto cookie = open_cookie_reply(*reply, ck, mac1);
    ASSERT_TRUE(cookie);
    EXPECT_EQ(*cookie, checker->cookie(ip, 10 * sec, 0));
    // This closes the loop as a client would: the opened cookie yields a MAC2 that the checker
    // accepts for the same address and time.
    EXPECT_TRUE(checker->check_mac2(with_mac2(*cookie), ip, 10 * sec));

    // The four MAC1 bytes carried in the reply still match, so only the authentication over the
    // full MAC1 can refuse this one.
    Mac other = mac1;
    other[10] ^= 1;   // same first four bytes, different associated data
    EXPECT_FALSE(open_cookie_reply(*reply, ck, other));
    // The positions hit the nonce (5), the sealed cookie (20 and 40) and the copied MAC1 bytes
    // (48).
    for (const std::size_t at : {std::size_t{5}, std::size_t{20}, std::size_t{40}, std::size_t{48}}) {
        auto bad = *reply;
        bad[at] ^= 1;
        EXPECT_FALSE(open_cookie_reply(bad, ck, mac1)) << at;
    }
    EXPECT_FALSE(open_cookie_reply(std::span(*reply).first(50), ck, mac1));
}

}  // namespace
}  // namespace mirantel
