// platform/address.h -- an IPv4 or IPv6 socket address as a plain value (no OS types), usable as a
// map key. Parsing literals lives in platform/ip_literal.h, the OS forms in platform/socket_addr.h.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace mirantel {

enum class AddressFamily : std::uint8_t { ipv4 = 4, ipv6 = 6 };

struct IpAddress {
    AddressFamily family = AddressFamily::ipv4;
    std::array<std::uint8_t, 16> bytes{};   // IPv4 uses the first 4 bytes, the rest stay zero

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        IpAddress ip;
        ip.bytes[0] = a; ip.bytes[1] = b; ip.bytes[2] = c; ip.bytes[3] = d;
        return ip;
    }
    std::size_t length() const noexcept { return family == AddressFamily::ipv4 ? 4 : 16; }
    auto operator<=>(const IpAddress&) const = default;
};

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    std::uint32_t flow_info = 0;   // IPv6 only
    std::uint32_t scope_id = 0;    // IPv6 only

    auto operator<=>(const SocketAddress&) const = default;
};

// "1.2.3.4:5" or "[::1]:5" (with "%scope" when the scope is not 0).
std::string to_string(const IpAddress& ip);
std::string to_string(const SocketAddress& addr);

struct IpAddressHash {
    std::size_t operator()(const IpAddress& ip) const noexcept;
};
struct SocketAddressHash {
    std::size_t operator()(const SocketAddress& a) const noexcept;
};

}  // namespace mirantel
