// platform/adapters.h -- the machine's network adapters and their unicast addresses.
// Thread-safe; every call reads the system's current state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/address.h"
#include "platform/result.h"

namespace mirantel::platform {

struct AdapterAddress {
    IpAddress address;               // IPv6 without its scope
    std::uint8_t prefix_length = 0;  // on-link prefix (from the netmask)
};

struct NetworkAdapter {
    std::string name;                // the interface name, as the system spells it
    bool up = false;                 // administratively up and with carrier
    std::vector<AdapterAddress> addresses;   // IPv4 first, then IPv6, each in the system's order
};

// Adapters in interface-index order, each with its IPv4 and IPv6 unicast addresses. Adapters
// without an address are listed too. An error when the system cannot be asked.
Result<std::vector<NetworkAdapter>> list_network_adapters();

}  // namespace mirantel::platform
