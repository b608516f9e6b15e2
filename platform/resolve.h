// platform/resolve.h -- looking up a host name in the system's resolver (hosts file, DNS). Only
// the client does this, once, when it reads a pairing link that names its server. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/address.h"
#include "platform/result.h"

namespace mirantel::platform {

// The first address the resolver gives for `name` (IPv4 before IPv6), with `port`. The error
// text names the host and the resolver's reason.
Result<SocketAddress> resolve_host(const std::string& name, std::uint16_t port);

}  // namespace mirantel::platform
