/*
 * Turns text into IP and socket addresses without asking a resolver. Both parsers end in
 * parse_family, which lets inet_pton judge the address; the socket parser first cuts off brackets,
 * scope and port and reads the numbers with parse_decimal. Malformed text gives nullopt, never a
 * partly filled address.
 */
#include "platform/ip_literal.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <cstdint>
#include <string>

namespace mirantel::platform {
namespace {

// Decimal digits only (no sign, no spaces), value at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps `value` small, so even a very long text cannot overflow
        // it. Leading zeros are accepted: "0080" is 80.
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<IpAddress> parse_family(std::string_view text, AddressFamily family) {
    // inet_pton needs a terminated string; an embedded NUL must not cut the text short.
    if (text.find('\0') != std::string_view::npos || text.size() > 64) return std::nullopt;
    std::string z(text);
    IpAddress ip;
    ip.family = family;
    int af = family == AddressFamily::ipv4 ? AF_INET : AF_INET6;
    // inet_pton returns 0 for malformed text and -1 for an unknown family, so only 1 is success.
    if (inet_pton(af, z.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    return ip;
}

}  // namespace

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return parse_family(text, AddressFamily::ipv4);
    return parse_family(text, AddressFamily::ipv6);
}

std::optional<SocketAddress> parse_socket_literal(std::string_view text) {
    SocketAddress addr;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        // The length test comes before text[close + 1], so "[::1]" is refused without reading past
        // the end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        std::string_view inner = text.substr(1, close - 1);
        // "[fe80::1%3]:443" gives scope 3, address "fe80::1" and port text "443". An interface
        // name such as "%eth0" fails in parse_decimal.
        std::size_t percent = inner.find('%');
        if (percent != std::string_view::npos) {
            auto scope = parse_decimal(inner.substr(percent + 1), UINT32_MAX);
            if (!scope) return std::nullopt;
            addr.scope_id = *scope;
            inner = inner.substr(0, percent);
        }
        auto ip = parse_family(inner, AddressFamily::ipv6);
        if (!ip) return std::nullopt;
        addr.ip = *ip;
        port_text = text.substr(close + 2);
    } else {
        // IPv6 without brackets is refused: "::1:80" splits at the last colon, and "::1" is not
        // IPv4.
        std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto ip = parse_family(text.substr(0, colon), AddressFamily::ipv4);
        if (!ip) return std::nullopt;
        addr.ip = *ip;
        port_text = text.substr(colon + 1);
    }
    auto port = parse_decimal(port_text, 65535);
    if (!port) return std::nullopt;
    addr.port = static_cast<std::uint16_t>(*port);
    return addr;
}

}  // namespace mirantel::platform
