#include <gtest/gtest.h>

#include "server/tls_admission.h"

namespace mirantel {
namespace {

constexpr std::int64_t t0 = 1'000'000'000;

IpAddress v6(std::uint16_t net, std::uint16_t host) {
    IpAddress ip;
    ip.family = AddressFamily::ipv6;
    ip.bytes[0] = 0x20;
    ip.bytes[1] = 0x01;
    ip.bytes[6] = static_cast<std::uint8_t>(net >> 8);
    ip.bytes[7] = static_cast<std::uint8_t>(net);
    ip.bytes[14] = static_cast<std::uint8_t>(host >> 8);
    ip.bytes[15] = static_cast<std::uint8_t>(host);
    return ip;
}

// How many of `n` connections from `ip` at `now` are admitted.
std::size_t admitted(TlsAdmission& a, const IpAddress& ip, std::int64_t now, std::size_t n) {
    std::size_t ok = 0;
    for (std::size_t i = 0; i < n; ++i) ok += a.admit(ip, now) == TlsAdmit::admitted;
    return ok;
}

TEST(TlsAdmission, PerAddressBurstThenRate) {
    TlsAdmission a(TlsAdmissionLimits{4, 16, 0, 0});
    const IpAddress flood = IpAddress::v4(192, 0, 2, 1);
    EXPECT_EQ(admitted(a, flood, t0, 16), 16u);
    EXPECT_EQ(a.admit(flood, t0), TlsAdmit::address_rate);
    EXPECT_EQ(a.admit(flood, t0 + 249'999), TlsAdmit::address_rate) << "a token takes 250 ms at 4/s";
    EXPECT_EQ(a.admit(flood, t0 + 250'000), TlsAdmit::admitted);
    // A second of 300 attempts lets the rate through and no more.
    std::size_t in_a_second = 0;
    for (int i = 0; i < 300; ++i) in_a_second += admitted(a, flood, t0 + 250'000 + i * 3'333, 1);
    EXPECT_EQ(in_a_second, 3u);
    // Another address is untouched; a long pause refills to the burst, never beyond.
    EXPECT_EQ(admitted(a, IpAddress::v4(192, 0, 2, 2), t0, 16), 16u);
    EXPECT_EQ(admitted(a, flood, t0 + 3'600'000'000, 20), 16u);
}

TEST(TlsAdmission, Ipv6CountsBySlash64) {
    TlsAdmission a(TlsAdmissionLimits{1, 2, 0, 0});
    EXPECT_EQ(a.admit(v6(1, 1), t0), TlsAdmit::admitted);
    EXPECT_EQ(a.admit(v6(1, 2), t0), TlsAdmit::admitted);
    EXPECT_EQ(a.admit(v6(1, 3), t0), TlsAdmit::address_rate) << "same /64, another host";
    EXPECT_EQ(a.admit(v6(2, 1), t0), TlsAdmit::admitted) << "another /64";
}

TEST(TlsAdmission, ServerWideRateAcrossAddresses) {
    TlsAdmission a(TlsAdmissionLimits{1, 2, 10, 5});
    // Every address here is busy (it opened one a moment ago), so the reserve is not theirs.
    for (std::uint8_t i = 1; i <= 5; ++i) EXPECT_EQ(a.admit(IpAddress::v4(10, 0, 0, i), t0), TlsAdmit::admitted);
    for (std::uint8_t i = 1; i <= 5; ++i) {
        EXPECT_EQ(a.admit(IpAddress::v4(10, 0, 0, i), t0), TlsAdmit::global_rate) << int{i};
    }
    EXPECT_EQ(a.admit(IpAddress::v4(10, 0, 0, 1), t0 + 100'000), TlsAdmit::admitted) << "10/s: one more after 100 ms";
    // An address refused by its own rate uses none of the server's tokens.
    TlsAdmission b(TlsAdmissionLimits{1, 1, 10, 2});
    EXPECT_EQ(b.admit(IpAddress::v4(10, 0, 0, 1), t0), TlsAdmit::admitted);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(b.admit(IpAddress::v4(10, 0, 0, 1), t0), TlsAdmit::address_rate);
    EXPECT_EQ(b.admit(IpAddress::v4(10, 0, 0, 2), t0), TlsAdmit::admitted);
}

TEST(TlsAdmission, QuietAddressesKeepAReserveWhenAFloodEmptiesTheServerWideRate) {
    TlsAdmission a(TlsAdmissionLimits{100, 100, 40, 40});   // the reserve: 10 at once, 10/s
    std::int64_t now = t0;
    std::size_t honest_in = 0, flood_in = 0;
    // 50 flooding addresses at 20/s each (1000/s in all) for 20 s; a new honest address every second.
    for (int tick = 0; tick < 20'000; ++tick, now += 1000) {
        const std::uint32_t k = static_cast<std::uint32_t>(tick) % 50;
        flood_in += a.admit(IpAddress::v4(10, 1, 0, static_cast<std::uint8_t>(k)), now) == TlsAdmit::admitted;
        if (tick % 1000 == 999) {
            honest_in += a.admit(IpAddress::v4(10, 2, static_cast<std::uint8_t>(tick / 1000), 1), now) == TlsAdmit::admitted;
        }
    }
    EXPECT_EQ(honest_in, 20u);
    // The flood got the server-wide rate and, once per quiet spell of each address, the reserve.
    EXPECT_LE(flood_in, 40u + 20u * 40u + 50u * 2u + 10u);
    EXPECT_GE(flood_in, 20u * 40u);
    // An address that was admitted within the last 10 s is not quiet.
    TlsAdmission b(TlsAdmissionLimits{100, 100, 1, 1});
    EXPECT_EQ(b.admit(IpAddress::v4(10, 3, 0, 1), t0), TlsAdmit::admitted);   // the server-wide token
    EXPECT_EQ(b.admit(IpAddress::v4(10, 3, 0, 1), t0), TlsAdmit::global_rate);
    EXPECT_EQ(b.admit(IpAddress::v4(10, 3, 0, 2), t0), TlsAdmit::admitted);   // quiet: the reserve
    EXPECT_EQ(b.admit(IpAddress::v4(10, 3, 0, 3), t0), TlsAdmit::global_rate) << "the reserve is spent";
}

TEST(TlsAdmission, ZeroRatesSwitchTheBucketsOff) {
    TlsAdmission a(TlsAdmissionLimits{0, 0, 0, 0});
    EXPECT_EQ(admitted(a, IpAddress::v4(10, 0, 0, 1), t0, 10'000), 10'000u);
    EXPECT_EQ(a.tracked_addresses(), 0u);
}

TEST(TlsAdmission, TheAddressTableIsBounded) {
    TlsAdmission a(TlsAdmissionLimits{1, 1, 0, 0});
    for (std::uint32_t i = 0; i < 2 * tls_admission_addresses; ++i) {
        const IpAddress ip = IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                           static_cast<std::uint8_t>(i));
        EXPECT_EQ(a.admit(ip, t0), TlsAdmit::admitted);   // beyond the table: the global rate alone
    }
    EXPECT_EQ(a.tracked_addresses(), tls_admission_addresses);
    // Refilled buckets of addresses quiet for 10 s are forgotten to make room.
    EXPECT_EQ(a.admit(IpAddress::v4(11, 0, 0, 1), t0 + 11'000'000), TlsAdmit::admitted);
    EXPECT_EQ(a.admit(IpAddress::v4(11, 0, 0, 1), t0 + 11'000'000), TlsAdmit::address_rate);
    EXPECT_EQ(a.tracked_addresses(), 1u);
}

}  // namespace
}  // namespace mirantel
