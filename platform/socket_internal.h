// platform/socket_internal.h -- helpers shared by the socket sources. Internal to platform/.
#pragma once

#include "platform/address.h"
#include "platform/result.h"
#include "platform/socket.h"

namespace mirantel::platform {

// Maps an errno value (a Winsock error code on Windows) of a socket call to its kind.
IoResult io_failure(int err) noexcept;

Status set_int_option(NativeSocket fd, int level, int name, int value) noexcept;
Status set_nonblocking_fd(NativeSocket fd, bool on) noexcept;
Result<SocketAddress> local_address_of(NativeSocket fd);

#ifdef _WIN32
// Switches off the report of an ICMP port-unreachable as a connection reset on the next receive
// of a UDP socket (one peer's closed port must not disturb the others).
Status disable_connection_reset(NativeSocket fd) noexcept;
#endif

// A new socket of the address's family and `type`, close-on-exec, IPv6-only for IPv6.
Result<SocketHandle> new_socket(const SocketAddress& addr, int type);

}  // namespace mirantel::platform
