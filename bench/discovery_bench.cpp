// Work the discovery thread does per datagram and per announcement: a signed beacon reply, the
// limiter at its 256-address cap, the scan of a 1500-byte mDNS query, one mDNS message; and the
// banner with its QR code, once per start.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "daemon/banner.h"
#include "proto/crypto.h"
#include "server/beacon.h"
#include "server/mdns.h"
#include "testkit/keys.h"

namespace {

using namespace mirantel;

BeaconKeys beacon_keys() {
    const ServerIdentity id = test::identity_of(0xABCDEF);
    BeaconKeys k;
    k.ed25519_seed = id.ed25519_seed;
    k.ed25519_public = id.ed25519_public();
    k.x25519_public = id.x25519_public();
    return k;
}

void BM_BuildSignedBeacon(benchmark::State& state) {
    crypto::crypto_init();
    const BeaconKeys keys = beacon_keys();
    const BeaconField field{1, 2, 3, 4, 5, 6, 7, 8};
    const std::string name(32, 'n');
    for (auto _ : state) {
        auto b = build_beacon(keys, beacon_kind_reply, 0x03, 4433, 4433, field, name);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_BuildSignedBeacon);

// Every query from a new address while the map is full of live windows: each one evicts the
// oldest entry first (the most work one query can cause).
void BM_LimiterFullOfLiveWindows(benchmark::State& state) {
    BeaconLimiter limiter;
    std::int64_t now = 10'000'000;
    std::uint32_t next = 0;
    auto address = [](std::uint32_t i) {
        return IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                             static_cast<std::uint8_t>(i));
    };
    for (; next < beacon_limiter_capacity; ++next) limiter.allow(address(next), now);
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter.allow(address(next++), ++now));
    }
}
BENCHMARK(BM_LimiterFullOfLiveWindows);

void BM_ScanMdnsQuery1500(benchmark::State& state) {
    std::vector<std::uint8_t> query(1500, 'x');
    query[2] = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mdns_query_mentions_service(query));   // never found: the whole datagram
    }
}
BENCHMARK(BM_ScanMdnsQuery1500);

void BM_BuildMdnsMessage(benchmark::State& state) {
    const ServerIdentity id = test::identity_of(0xABCDEF);
    const crypto::Key32 ed = id.ed25519_public(), x = id.x25519_public();
    for (auto _ : state) {
        auto m = build_mdns_message(ed, x, "Base Camp Radio", IpAddress::v4(192, 168, 1, 20), 4433, 4433);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_BuildMdnsMessage);

void BM_BannerWithQrCode(benchmark::State& state) {
    crypto::crypto_init();
    const ServerIdentity id = test::identity_of(0xABCDEF);
    daemon::BannerInputs in;
    in.name = "Base Camp Radio";
    in.ed25519_public = id.ed25519_public();
    in.x25519_public = id.x25519_public();
    in.udp_local = SocketAddress{IpAddress::v4(0, 0, 0, 0), 4433};
    in.tcp_local = in.udp_local;
    in.lan_interfaces = {LanInterface{"Wi-Fi", IpAddress::v4(192, 168, 1, 20), IpAddress::v4(192, 168, 1, 255)}};
    in.home = "/home/op/.local/share/miranteld";
    in.config_path = in.home + "/config.json";
    for (auto _ : state) {
        auto text = daemon::banner_text(in);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_BannerWithQrCode);

}  // namespace
