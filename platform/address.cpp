/*
 * Writes addresses as text and hashes them for use as map keys. The socket forms build on the
 * plain address forms: to_string adds the brackets, scope and port, and the hash mixes in port and
 * scope.
 */
#include "platform/address.h"

#include <cstdio>

namespace mirantel {

std::string to_string(const IpAddress& ip) {
    char buf[64];
    if (ip.family == AddressFamily::ipv4) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
        return buf;
    }
    // RFC 5952 form: the longest run (at least two) of zero groups becomes "::".
    std::uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
    // best stays -1 when no run qualifies, and then no index in the output loop matches it.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs. In 1:0:0:2:0:0:0:3 the run
        // at 4 (length 3) beats the one at 1 (length 2), which gives 1:0:0:2::3.
        if (j - i > best_len && j - i >= 2) { best = i; best_len = j - i; }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        // No separator at the start or straight after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    return out;
}

std::string to_string(const SocketAddress& addr) {
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on a chain of
    // `"[" + host + ...` temporaries.
    const bool v6 = addr.ip.family != AddressFamily::ipv4;
    std::string out;
    if (v6) out.push_back('[');
    out.append(to_string(addr.ip));
    if (v6 && addr.scope_id != 0) {
        out.push_back('%');
        out.append(std::to_string(addr.scope_id));
    }
    if (v6) out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(addr.port));
    return out;
}

std::size_t IpAddressHash::operator()(const IpAddress& ip) const noexcept {
    // FNV-1a over the family and the address bytes.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    mix(static_cast<std::uint8_t>(ip.family));
    for (std::size_t i = 0; i < ip.length(); ++i) mix(ip.bytes[i]);
    return static_cast<std::size_t>(h);
}

std::size_t SocketAddressHash::operator()(const SocketAddress& a) const noexcept {
    std::size_t h = IpAddressHash{}(a.ip);
    // flow_info is left out: addresses that differ only there share a hash but still compare
    // unequal.
    return h ^ (static_cast<std::size_t>(a.port) * 0x9E3779B97F4A7C15ull) ^ a.scope_id;
}

}  // namespace mirantel
