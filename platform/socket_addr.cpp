/*
 * Converts between SocketAddress and the system's sockaddr forms, and picks one address from a
 * resolver list. Ports and flow info change byte order on the way; address bytes are copied as
 * they stand.
 */
#include "platform/socket_addr.h"

#ifndef _WIN32
#include <netinet/in.h>
#endif

#include <cstring>

namespace mirantel::platform {

socklen_t to_sockaddr(const SocketAddress& addr, sockaddr_storage& out) noexcept {
    // Clears padding and the fields not set below, so no stale bytes reach the system.
    std::memset(&out, 0, sizeof out);
    if (addr.ip.family == AddressFamily::ipv4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(addr.port);
        std::memcpy(&sin->sin_addr, addr.ip.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(addr.port);
    sin6->sin6_flowinfo = htonl(addr.flow_info);
    // The scope id stays in host order, so it is not swapped like its neighbours.
    sin6->sin6_scope_id = addr.scope_id;
    std::memcpy(&sin6->sin6_addr, addr.ip.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

SocketAddress from_sockaddr(const sockaddr_storage& in) noexcept {
    SocketAddress a;
    if (in.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&in);
        a.ip.family = AddressFamily::ipv4;
        std::memcpy(a.ip.bytes.data(), &sin->sin_addr, 4);
        a.port = ntohs(sin->sin_port);
    } else if (in.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&in);
        a.ip.family = AddressFamily::ipv6;
        std::memcpy(a.ip.bytes.data(), &sin6->sin6_addr, 16);
        a.port = ntohs(sin6->sin6_port);
        a.flow_info = ntohl(sin6->sin6_flowinfo);
        a.scope_id = sin6->sin6_scope_id;
    }
    // Any other family leaves the default-constructed address.
    return a;
}

int os_family(const SocketAddress& addr) noexcept {
    return addr.ip.family == AddressFamily::ipv4 ? AF_INET : AF_INET6;
}

// The first IPv4 entry wins and ends the search; without one, the first IPv6 entry is kept. For
// IPv6 A, IPv6 B, IPv4 C the pick is A, stays A, then becomes C.
Result<SocketAddress> pick_resolved(const addrinfo* list, const std::string& name, std::uint16_t port) {
    const addrinfo* pick = nullptr;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
        if (a->ai_family == AF_INET6 && !pick) pick = a;
    }
    if (!pick) return Error{0, "cannot look up " + name + ": no IPv4 or IPv6 address"};
    sockaddr_storage ss{};
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    SocketAddress out = from_sockaddr(ss);
    // The caller's port replaces the one in the list entry.
    out.port = port;
    return out;
}

}  // namespace mirantel::platform
