// platform/ip_literal.h -- IP address and socket address literals. Host names are never
// resolved. Thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "platform/address.h"

namespace mirantel::platform {

// "192.168.1.2" or an IPv6 text form ("::", "fe80::1", "::ffff:1.2.3.4"); no zone index.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// "a.b.c.d:port" or "[ipv6]:port" ("[ipv6%scope]:port" with a decimal scope id); the port is
// 0..65535 in decimal digits. Anything else, a host name included, is nullopt.
std::optional<SocketAddress> parse_socket_literal(std::string_view text);

}  // namespace mirantel::platform
