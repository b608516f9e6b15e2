/*
 * Derives an address's counting key by copying it and clearing the host half.
 */
#include "server/limit_key.h"

#include <algorithm>

namespace mirantel {
namespace {

bool is_v4_mapped(const IpAddress& ip) noexcept {
    return std::all_of(ip.bytes.begin(), ip.bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
           ip.bytes[10] == 0xFF && ip.bytes[11] == 0xFF;
}

}  // namespace

IpAddress limit_key(const IpAddress& ip) noexcept {
    if (ip.family != AddressFamily::ipv6 || is_v4_mapped(ip)) return ip;
    IpAddress key = ip;
    // Bytes 0 to 7 survive, so two hosts in one /64 get equal keys.
    std::fill(key.bytes.begin() + ipv6_limit_prefix_bytes, key.bytes.end(), std::uint8_t{0});
    return key;
}

}  // namespace mirantel
