// server/mdns.h -- the fixed mDNS records that make the server visible to DNS-SD browsers as
// _mirantel._udp.local, and the test for queries worth answering. Pure code.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/address.h"
#include "proto/crypto.h"
#include "server/lan_interfaces.h"

namespace mirantel {

inline constexpr std::uint16_t mdns_port = 5353;
inline constexpr std::uint8_t mdns_group_bytes[4] = {224, 0, 0, 251};
inline constexpr int mdns_multicast_ttl = 255;   // receivers drop mDNS that crossed a router
inline constexpr std::uint32_t mdns_record_ttl_s = 120;
inline constexpr std::size_t mdns_query_min_len = 24;
inline constexpr std::int64_t mdns_answer_interval_us = 2'000'000;
inline constexpr std::string_view mdns_service_mention = "_mirantel";

inline IpAddress mdns_group() {
    return IpAddress::v4(mdns_group_bytes[0], mdns_group_bytes[1], mdns_group_bytes[2], mdns_group_bytes[3]);
}

// "mirantel-" / "mr-" followed by the first four bytes of the Ed25519 public key in hex.
std::string mdns_instance_label(const crypto::Key32& ed25519_public);
std::string mdns_host_label(const crypto::Key32& ed25519_public);

// One response (ID 0, flags 0x8400, four answers, no compression): the service PTR, the
// instance SRV (port = udp_port, target = the host) and TXT ("v=1", "pk=", "ed=", "name=",
// "tcp="), and the host's A record with `interface_v4`.
std::vector<std::uint8_t> build_mdns_message(const crypto::Key32& ed25519_public, const crypto::Key32& x25519_public,
                                             std::string_view name, const IpAddress& interface_v4,
                                             std::uint16_t udp_port, std::uint16_t tcp_port);

// A query (not a response) of at least 24 bytes that mentions "_mirantel" in any letter case.
bool mdns_query_mentions_service(std::span<const std::uint8_t> datagram) noexcept;

// The IPv4 addresses whose group membership this socket holds. refresh asks for the
// membership on every IPv4 entry again, even one it already holds: a link that was removed and
// made again with the same address has lost its membership in the kernel, and only asking
// again finds that out (joining while already a member succeeds). The set is the addresses
// whose join succeeded this time; addresses the list no longer has are forgotten without
// leaving the group (the address is gone anyway).
class MdnsMemberships {
public:
    void refresh(std::span<const LanInterface> interfaces, const std::function<bool(const IpAddress&)>& join);
    const std::vector<IpAddress>& joined() const noexcept { return joined_; }

private:
    std::vector<IpAddress> joined_;
};

}  // namespace mirantel
