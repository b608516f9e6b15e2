#include "platform/adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

namespace mirantel::platform {
namespace {

struct Entry {
    unsigned index;
    std::string name;
    bool up;
};

std::uint8_t prefix_of(const std::uint8_t* mask, std::size_t len) {
    int bits = 0;
    for (std::size_t i = 0; i < len; ++i) bits += std::popcount(mask[i]);
    return static_cast<std::uint8_t>(bits);
}

// `addr` and `mask` point at the raw address bytes (4 or 16 of them); the mask may be absent.
void fill(AddressFamily family, const void* addr, const void* mask, std::size_t len, AdapterAddress& out) {
    out.address.family = family;
    std::memcpy(out.address.bytes.data(), addr, len);
    out.prefix_length = mask ? prefix_of(static_cast<const std::uint8_t*>(mask), len) : 0;
}

bool read_address(const ifaddrs& ifa, AdapterAddress& out) {
    const sockaddr* sa = ifa.ifa_addr;
    if (sa->sa_family == AF_INET) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask);
        fill(AddressFamily::ipv4, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, mask ? &mask->sin_addr : nullptr,
             4, out);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* mask = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask);
        fill(AddressFamily::ipv6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr,
             mask ? &mask->sin6_addr : nullptr, 16, out);
        return true;
    }
    return false;
}

}  // namespace

Result<std::vector<NetworkAdapter>> list_network_adapters() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return os_error(errno);
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, freeifaddrs);

    // The list names an interface once per address (and once for its link layer); an adapter
    // is an interface name. Its place is its interface index, so that the order does not
    // depend on which kind of entry the system happens to list first.
    std::vector<Entry> order;
    for (const ifaddrs* ifa = raw; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name) continue;
        std::string name = ifa->ifa_name;
        if (std::any_of(order.begin(), order.end(), [&](const Entry& e) { return e.name == name; })) continue;
        const bool up = (ifa->ifa_flags & IFF_UP) != 0 && (ifa->ifa_flags & IFF_RUNNING) != 0;
        // An IPv4 alias ("eth0:1") sorts with the interface it belongs to.
        const std::string base = name.substr(0, name.find(':'));
        order.push_back({if_nametoindex(base.c_str()), std::move(name), up});
    }
    std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });

    std::vector<NetworkAdapter> adapters;
    adapters.reserve(order.size());
    for (const Entry& e : order) {
        NetworkAdapter adapter{e.name, e.up, {}};
        for (int family : {AF_INET, AF_INET6}) {
            for (const ifaddrs* ifa = raw; ifa; ifa = ifa->ifa_next) {
                if (!ifa->ifa_name || !ifa->ifa_addr || ifa->ifa_addr->sa_family != family) continue;
                if (e.name != ifa->ifa_name) continue;
                AdapterAddress a;
                if (read_address(*ifa, a)) adapter.addresses.push_back(a);
            }
        }
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

}  // namespace mirantel::platform
