/*
 * Lists the Windows network adapters with their unicast addresses and prefix lengths. One system
 * call fills a buffer with linked records, which are then copied into the returned list.
 */
#include "platform/adapters.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/windows/text.h"

namespace mirantel::platform {
namespace {

constexpr ULONG first_buffer_bytes = 16384;
constexpr ULONG largest_buffer_bytes = 4 * 1024 * 1024;
constexpr ULONG query_flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;

// Returns false, with out unchanged, when the entry has no address or is of another family.
bool read_address(const IP_ADAPTER_UNICAST_ADDRESS& u, int family, AdapterAddress& out) {
    const sockaddr* sa = u.Address.lpSockaddr;
    if (sa == nullptr || sa->sa_family != family) return false;
    if (family == AF_INET) {
        out.address.family = AddressFamily::ipv4;
        std::memcpy(out.address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    } else {
        out.address.family = AddressFamily::ipv6;
        std::memcpy(out.address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    }
    out.prefix_length = u.OnLinkPrefixLength;
    return true;
}

}  // namespace

// Adapters in the order the system lists them (its interface order); the name is the adapter's
// friendly name, "up" its operational status.
Result<std::vector<NetworkAdapter>> list_network_adapters() {
    ULONG size = first_buffer_bytes;
    std::vector<std::uint8_t> buffer(size);
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, query_flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    // On overflow the call has written the size it needs into size, so one retry normally
    // suffices. A need above 4 MiB, or a second overflow, ends in the error return below.
    if (rc == ERROR_BUFFER_OVERFLOW && size <= largest_buffer_bytes) {
        buffer.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, query_flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // Having no addresses to report is a success with an empty list.
    if (rc == ERROR_NO_DATA) return std::vector<NetworkAdapter>{};
    if (rc != ERROR_SUCCESS) return os_error(static_cast<int>(rc));
    std::vector<NetworkAdapter> adapters;
    // The records and the strings they point to lie inside buffer, which must stay alive and
    // unresized during this walk.
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        NetworkAdapter adapter;
        adapter.name = a->FriendlyName != nullptr ? narrow(a->FriendlyName) : std::string();
        adapter.up = a->OperStatus == IfOperStatusUp;
        // One pass per family puts IPv4 first: a list of IPv6, IPv4, IPv6 comes out as IPv4, IPv6,
        // IPv6.
        for (int family : {AF_INET, AF_INET6}) {
            for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
                AdapterAddress address;
                if (read_address(*u, family, address)) adapter.addresses.push_back(address);
            }
        }
        // An adapter that is down or has no address is still listed; callers can tell by up and
        // addresses.
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

}  // namespace mirantel::platform
