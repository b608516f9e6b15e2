// server/limit_key.h -- the key under which every per-address limit counts a client (sessions,
// waiting joins, TCP handshakes, rooms created): an IPv4 address as it is, an IPv6 address by
// its /64 prefix. One subscriber's network hands out any number of addresses within its /64, so
// counting whole IPv6 addresses would give one attacker unlimited "addresses".
#pragma once

#include "platform/address.h"

namespace mirantel {

inline constexpr std::size_t ipv6_limit_prefix_bytes = 8;   // /64

// IPv4, and IPv4 mapped into IPv6 (::ffff:a.b.c.d), stay whole; other IPv6 addresses keep
// their first 64 bits.
IpAddress limit_key(const IpAddress& ip) noexcept;

inline bool same_limit_key(const IpAddress& a, const IpAddress& b) noexcept { return limit_key(a) == limit_key(b); }

}  // namespace mirantel
