// server/lan_interfaces.h -- which interface addresses the server advertises on the LAN: real
// LAN and Wi-Fi adapters, not the virtual ones of containers, VMs, VPNs and mobile data.
// Pure functions except list_lan_interfaces, which asks the system. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapters.h"
#include "platform/address.h"

namespace mirantel {

// An interface address the server advertises, with its directed IPv4 broadcast address.
struct LanInterface {
    std::string name;                     // the adapter's name, case unchanged
    IpAddress address;                    // IPv6 without scope
    std::optional<IpAddress> broadcast;   // IPv4 only

    bool operator==(const LanInterface&) const = default;
};

// The up adapters' addresses in adapter order. Filtered (unfiltered = false): adapters whose
// name matches the exclusion table are skipped and only LAN addresses are kept. Loopback
// addresses never appear. An unreadable adapter list is an empty result.
std::vector<LanInterface> list_lan_interfaces(bool unfiltered);

// The same selection over a given adapter list.
std::vector<LanInterface> select_lan_interfaces(std::span<const platform::NetworkAdapter> adapters, bool unfiltered);

// Keeps only the IPv4 entries whose address equals `bind_v4`.
std::vector<LanInterface> narrow_to_bind_address(std::vector<LanInterface> list, const IpAddress& bind_v4);

// IPv4 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16; IPv6 fe80::/10 and fc00::/7.
bool is_lan_address(const IpAddress& ip) noexcept;

// 127.0.0.0/8 or ::1.
bool is_loopback_address(const IpAddress& ip) noexcept;

// 0.0.0.0 or ::.
bool is_unspecified_address(const IpAddress& ip) noexcept;

// The address with its 32 - prefix host bits set (a prefix above 32 counts as 32).
IpAddress ipv4_broadcast(const IpAddress& ip, unsigned prefix_length) noexcept;

// True when the name (any case, Unicode lower-casing) belongs to a virtual adapter that is
// never advertised.
bool is_excluded_adapter_name(std::string_view name);

}  // namespace mirantel
