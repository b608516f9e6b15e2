// What the discovery thread reads from the LAN: any datagram on the beacon port is a query or
// nothing, any datagram on the mDNS port mentions the service or not, and the reply limiter
// stays within its 256 addresses whatever the senders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "server/beacon.h"
#include "server/mdns.h"

namespace {

mirantel::BeaconLimiter limiter;   // kept across inputs, like the thread's
std::int64_t now = 1'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1500) return 0;   // the receive buffer holds no more
    const std::span<const std::uint8_t> d(data, size);

    if (const auto field = mirantel::parse_beacon_query(d)) {
        if (size < mirantel::beacon_query_min_len || std::memcmp(data, "MRD1", 4) != 0 || data[4] != 1 || data[5] != 0 ||
            std::memcmp(field->data(), data + 6, 8) != 0) {
            std::abort();
        }
    }

    const bool mentions = mirantel::mdns_query_mentions_service(d);
    if (mentions && (size < mirantel::mdns_query_min_len || (data[2] & 0x80) != 0)) std::abort();

    // The first bytes pick the sender and how far the clock moves.
    if (size >= 5) {
        now += data[4] * 10'000;
        (void)limiter.allow(mirantel::IpAddress::v4(10, data[0], data[1], data[2] ^ data[3]), now);
        if (limiter.size() > mirantel::beacon_limiter_capacity) std::abort();
    }
    return 0;
}
