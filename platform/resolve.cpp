/*
 * Asks getaddrinfo for addresses of both families, lets pick_resolved choose one, and frees the
 * list on every way out after a successful lookup.
 */
#include "platform/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "platform/socket_addr.h"

namespace mirantel::platform {

Result<SocketAddress> resolve_host(const std::string& name, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* raw = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
    if (rc != 0) return Error{0, "cannot look up " + name + ": " + gai_strerror(rc)};
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(raw, freeaddrinfo);
    return pick_resolved(raw, name, port);
}

}  // namespace mirantel::platform
