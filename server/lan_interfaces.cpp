/*
 * Turns a list of network adapters into the addresses to advertise, adding a broadcast address to
 * each IPv4 one. The selection drops adapters that are down, then excluded names, then loopback
 * addresses and those outside the LAN ranges. The unfiltered flag switches off the name and range
 * tests, but not the up and loopback tests. No state is kept between calls.
 */
#include "server/lan_interfaces.h"

#include <array>

#include "proto/names_text.h"

namespace mirantel {
namespace {

// Short texts such as "wg" match only at the start, so "wg0" is excluded but "lan-wg" is not;
// contains finds its text at any position.
enum class Match : std::uint8_t { prefix, contains };

// The text must be lower-case, because it is compared with a lowered name. The array size must
// equal the number of rows: a spare element would be an empty prefix, which matches every adapter.
struct Exclusion {
    std::string_view text;
    Match match;
};

// Container, VM, VPN, tethering and mobile-data adapters, by the names their software gives.
constexpr std::array<Exclusion, 38> adapter_exclusions{{
    {"docker", Match::prefix},      {"veth", Match::prefix},       {"br-", Match::prefix},
    {"virbr", Match::prefix},       {"vmnet", Match::prefix},      {"cni", Match::prefix},
    {"flannel", Match::prefix},     {"cali", Match::prefix},       {"cilium", Match::prefix},
    {"podman", Match::prefix},      {"lxc", Match::prefix},        {"lxd", Match::prefix},
    {"incus", Match::prefix},       {"kube-", Match::prefix},      {"dummy", Match::prefix},
    {"pan", Match::prefix},         {"utun", Match::prefix},       {"proton", Match::prefix},
    {"mullvad", Match::prefix},     {"wsl", Match::contains},      {"hyper-v", Match::contains},
    {"virtualbox", Match::contains}, {"vbox", Match::contains},    {"vmware", Match::contains},
    {"zerotier", Match::contains},  {"nordlynx", Match::contains}, {"bluetooth", Match::contains},
    {"tailscale", Match::prefix},   {"wg", Match::prefix},         {"tun", Match::prefix},
    {"tap", Match::prefix},         {"rmnet", Match::prefix},      {"v4-rmnet", Match::prefix},
    {"r_rmnet", Match::prefix},     {"ccmni", Match::prefix},      {"pdp", Match::prefix},
    {"wwan", Match::prefix},        {"clat", Match::prefix},
}};

// Only the first two octets take part, so the prefix must lie between 1 and 16; 0 would shift by
// the full 32 bits, which is undefined. For 172.16/12 the mask is 0xFFF00000: 172.31 reduces to
// 172.16 and matches, 172.32 does not.
bool in_v4(const IpAddress& ip, std::uint8_t a, std::uint8_t b, unsigned prefix) noexcept {
    const std::uint32_t value = (std::uint32_t{ip.bytes[0]} << 24) | (std::uint32_t{ip.bytes[1]} << 16);
    const std::uint32_t net = (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16);
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
    return (value & mask) == (net & mask);
}

}  // namespace

bool is_lan_address(const IpAddress& ip) noexcept {
    if (ip.family == AddressFamily::ipv4) {
        return in_v4(ip, 10, 0, 8) || in_v4(ip, 172, 16, 12) || in_v4(ip, 192, 168, 16);
    }
    // The mask keeps the top two bits of the second byte, so fe80 to febf match. In the next test,
    // clearing the lowest bit accepts both fc and fd.
    const bool link_local = ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
    const bool unique_local = (ip.bytes[0] & 0xfe) == 0xfc;
    return link_local || unique_local;
}

bool is_loopback_address(const IpAddress& ip) noexcept {
    if (ip.family == AddressFamily::ipv4) return ip.bytes[0] == 127;
    for (std::size_t i = 0; i < 15; ++i) {
        if (ip.bytes[i] != 0) return false;
    }
    return ip.bytes[15] == 1;
}

bool is_unspecified_address(const IpAddress& ip) noexcept {
    // Every byte of the array is tested whatever the family, so an IPv4 address counts only if the
    // bytes behind its four are zero as well.
    for (std::uint8_t b : ip.bytes) {
        if (b != 0) return false;
    }
    return true;
}

IpAddress ipv4_broadcast(const IpAddress& ip, unsigned prefix_length) noexcept {
    const unsigned p = prefix_length > 32 ? 32 : prefix_length;
    const std::uint32_t host_bits = p == 0 ? ~std::uint32_t{0} : (p == 32 ? 0 : ~std::uint32_t{0} >> p);
    IpAddress out = ip;
    for (int i = 0; i < 4; ++i) out.bytes[i] |= static_cast<std::uint8_t>(host_bits >> (24 - 8 * i));
    return out;
}

bool is_excluded_adapter_name(std::string_view name) {
    // A name that is not valid UTF-8 is compared without lowering, so its upper-case letters match
    // nothing in the table.
    const std::string lower = is_valid_utf8(name) ? to_lower(name) : std::string(name);
    const std::string_view n = lower;
    for (const Exclusion& e : adapter_exclusions) {
        const bool hit = e.match == Match::prefix ? n.starts_with(e.text) : n.find(e.text) != std::string_view::npos;
        if (hit) return true;
    }
    return false;
}

std::vector<LanInterface> select_lan_interfaces(std::span<const platform::NetworkAdapter> adapters, bool unfiltered) {
    std::vector<LanInterface> out;
    for (const platform::NetworkAdapter& adapter : adapters) {
        if (!adapter.up) continue;
        if (!unfiltered && is_excluded_adapter_name(adapter.name)) continue;
        for (const platform::AdapterAddress& a : adapter.addresses) {
            if (is_loopback_address(a.address)) continue;
            if (!unfiltered && !is_lan_address(a.address)) continue;
            LanInterface entry{adapter.name, a.address, std::nullopt};
            if (a.address.family == AddressFamily::ipv4) entry.broadcast = ipv4_broadcast(a.address, a.prefix_length);
            out.push_back(std::move(entry));
        }
    }
    return out;
}

std::vector<LanInterface> list_lan_interfaces(bool unfiltered) {
    auto adapters = platform::list_network_adapters();
    // The caller cannot tell a failed query from a machine without suitable adapters.
    if (!adapters) return {};
    return select_lan_interfaces(*adapters, unfiltered);
}

std::vector<LanInterface> narrow_to_bind_address(std::vector<LanInterface> list, const IpAddress& bind_v4) {
    std::erase_if(list, [&](const LanInterface& e) {
        return e.address.family != AddressFamily::ipv4 || e.address != bind_v4;
    });
    return list;
}

}  // namespace mirantel
