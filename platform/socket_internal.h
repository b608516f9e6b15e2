// platform/socket_internal.h -- helpers shared by the socket sources. Internal to platform/.
#pragma once

#include "platform/address.h"
#include "platform/result.h"
#include "platform/socket.h"

namespace mirantel::platform {

// Maps an errno value of a socket call to its kind.
IoResult io_failure(int err) noexcept;

Status set_int_option(int fd, int level, int name, int value) noexcept;
Status set_nonblocking_fd(int fd, bool on) noexcept;
Result<SocketAddress> local_address_of(int fd);

// A new socket of the address's family and `type`, close-on-exec, IPv6-only for IPv6.
Result<SocketHandle> new_socket(const SocketAddress& addr, int type);

}  // namespace mirantel::platform
