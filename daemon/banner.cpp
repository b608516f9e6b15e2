/*
 * Builds the startup banner and the pairing link from one BannerInputs value, without changing any
 * state. The link's host is the configured public address or, without one, whatever client_address
 * picks for the bound socket. banner_text puts the same link string into the QR code and the text
 * line, then adds a note when link_is_local_only reports that the link falls back to loopback.
 * That check repeats the conditions of client_address, so the two have to change together.
 */
#include "daemon/banner.h"

#include <algorithm>

#include "daemon/qr_code.h"
#include "proto/diag.h"
#include "proto/names_fingerprint.h"

namespace mirantel::daemon {
namespace {

std::string discovery_lines(const BannerInputs& in) {
    const DiscoveryStatus& d = in.discovery;
    switch (d.state) {
    case DiscoveryState::off:
        return {};
    case DiscoveryState::needs_ipv4:
        // The interfaces were listed for the link, but nothing announces them.
        if (in.lan_interfaces.empty()) return {};
        return "  LAN Discovery: OFF (UDP is bound to IPv6; mDNS and the beacon are IPv4 only)\n";
    case DiscoveryState::running:
        break;
    }
    // Announced interfaces take precedence over the broadcast fallback: when both are present,
    // only the interface list is shown.
    if (!d.interfaces.empty()) {
        std::string out = "  LAN Discovery: ACTIVE (mDNS :5353 + Signed Beacon :4434)\n";
        for (const LanInterface& e : d.interfaces) out += "    - " + to_string(e.address) + " (" + e.name + ")\n";
        return out;
    }
    if (d.broadcast_fallback) return "  LAN Discovery: ACTIVE (Signed Beacon :4434 to 255.255.255.255 only)\n";
    if (in.lan_interfaces.empty()) return {};
    return "  LAN Discovery: IDLE (no IPv4 interface to announce on; beacon queries answered on :4434)\n";
}

}  // namespace

std::string client_address(const SocketAddress& bound, std::span<const LanInterface> interfaces) {
    if (!is_unspecified_address(bound.ip)) return to_string(bound);
    for (const LanInterface& e : interfaces) {
        if (e.address.family == bound.ip.family) return to_string(SocketAddress{e.address, bound.port, 0, 0});
    }
    if (bound.ip.family == AddressFamily::ipv4) return "127.0.0.1:" + std::to_string(bound.port);
    return "[::1]:" + std::to_string(bound.port);
}

namespace {

// The link's endpoint for a bound address: the public address when set (its port, or the bound
// one), else the address clients should use.
LinkEndpoint link_endpoint_for(const SocketAddress& bound, const BannerInputs& in) {
    if (in.public_address) {
        LinkEndpoint e = *in.public_address;
        // Called once for UDP and once for TCP, so a public address without a port gives each its
        // own bound port, say 7000 and 7001. With a port set, both get that one.
        if (e.port == 0) e.port = bound.port;
        // The literal form holds its own copy of the port, which must agree with e.port.
        if (e.literal) e.literal->port = e.port;
        return e;
    }
    const std::string text = client_address(bound, in.lan_interfaces);
    if (auto e = parse_link_host(text)) return *e;
    return link_endpoint(bound);
}

}  // namespace

std::string pairing_link(const BannerInputs& in) {
    // Both keys have the same type, so swapping them would still compile. The link takes X25519
    // first, while server_fingerprint in banner_text takes Ed25519 first.
    PairingLink link{link_endpoint_for(in.udp_local, in), std::nullopt, in.x25519_public, in.ed25519_public};
    if (in.tcp_local) link.tcp = link_endpoint_for(*in.tcp_local, in);
    return format_pairing_link(link);
}

bool link_is_local_only(const BannerInputs& in) {
    // Only the UDP address is examined. A wildcard IPv4 bind with nothing but IPv6 interfaces
    // listed still counts as local only, because client_address would skip them all.
    if (in.public_address || !is_unspecified_address(in.udp_local.ip)) return false;
    return std::none_of(in.lan_interfaces.begin(), in.lan_interfaces.end(),
                        [&](const LanInterface& e) { return e.address.family == in.udp_local.ip.family; });
}

std::string banner_text(const BannerInputs& in) {
    const std::string fingerprint = fingerprint_text(server_fingerprint(in.ed25519_public, in.x25519_public));
    const std::string link = pairing_link(in);
    std::string out;
    out += banner_rule;
    out += "  MIRANTEL Encrypted Walkie-Talkie Server \u2014 ONLINE\n";
    out += banner_rule;
    out += "  Server Name : " + in.name + "\n";
    out += "  Fingerprint : " + fingerprint + "\n";
    out += "  UDP Voice   : " + to_string(in.udp_local) + "\n";
    if (in.tcp_local) out += "  TCP TLS 1.3 : " + to_string(*in.tcp_local) + "\n";
    if (in.health_local) out += "  Health Probe: http://" + to_string(*in.health_local) + "/readyz\n";
    out += "  Key Home    : " + in.home + (in.portable ? " (portable)\n" : " (per-user)\n");
    out += "  Config File : " + in.config_path + "\n";
    const std::string level(diag::level_name(in.log_level));
    if (in.log_file) {
        out += "  Diag Logs   : " + *in.log_file + " (level=" + level + ", 3x2 MiB rolling JSONL)\n";
    } else {
        out += "  Diag Logs   : console only (level=" + level + ")\n";
    }
    out += discovery_lines(in);
    out += "\n  Scan with MIRANTEL Android app (or accept automatic Wi-Fi prompt):\n";
    // A link that cannot be encoded just loses its QR block; the text line below still carries it.
    if (auto qr = encode_qr(link)) out += render_qr(*qr);
    out += "  Link: " + link + "\n";
    if (link_is_local_only(in)) out += banner_local_link_note;
    out += "\n  Press Ctrl+C to stop gracefully.\n";
    return out;
}

}  // namespace mirantel::daemon
