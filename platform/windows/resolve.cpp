#include "platform/resolve.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

#include "platform/socket_addr.h"

namespace mirantel::platform {

Result<SocketAddress> resolve_host(const std::string& name, std::uint16_t port) {
    // The resolver needs Winsock; a start here is counted by Winsock like any other.
    static const int started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) return os_error(started);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* raw = nullptr;
    // Host names are ASCII here (letters, digits, hyphens), so the narrow call is enough.
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
    if (rc != 0) return Error{rc, "cannot look up " + name + ": " + gai_strerrorA(rc)};
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(raw, freeaddrinfo);
    return pick_resolved(raw, name, port);
}

}  // namespace mirantel::platform
