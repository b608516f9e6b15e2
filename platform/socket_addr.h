// platform/socket_addr.h -- conversion between SocketAddress and the OS sockaddr forms.
// Internal to platform/: the only header outside the OS's own that names sockaddr types.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>

#include "platform/address.h"
#include "platform/result.h"

namespace mirantel::platform {

// Fills `out` and returns the length to pass to the OS.
socklen_t to_sockaddr(const SocketAddress& addr, sockaddr_storage& out) noexcept;

// Reads an AF_INET or AF_INET6 address; any other family yields an all-zero IPv4 address.
SocketAddress from_sockaddr(const sockaddr_storage& in) noexcept;

int os_family(const SocketAddress& addr) noexcept;

// The address a resolver's answer for `name` stands for, with `port`: its first IPv4 address,
// else its first IPv6 address.
Result<SocketAddress> pick_resolved(const addrinfo* list, const std::string& name, std::uint16_t port);

}  // namespace mirantel::platform
