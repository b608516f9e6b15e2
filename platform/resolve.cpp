#include "platform/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "platform/socket_addr.h"

namespace mirantel::platform {

Result<SocketAddress> resolve_host(const std::string& name, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* raw = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
    if (rc != 0) return Error{0, "cannot look up " + name + ": " + gai_strerror(rc)};
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(raw, freeaddrinfo);
    const addrinfo* pick = nullptr;
    for (const addrinfo* a = raw; a; a = a->ai_next) {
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
    out.port = port;
    return out;
}

}  // namespace mirantel::platform
