#include "client/pairing_link.h"

#include "platform/resolve.h"
#include "proto/names_fingerprint.h"

namespace mirantel::client {
namespace {

platform::Result<SocketAddress> address_of(const LinkEndpoint& e) {
    if (e.literal) return *e.literal;
    return platform::resolve_host(e.host, e.port);
}

// Every complete link has an '&' between its fields. A shell cuts an unquoted link at the first
// one and runs the rest as other commands, so a link that reaches us without any was cut there.
std::string with_quoting_hint(std::string why, std::string_view text) {
    if (text.starts_with(pairing_link_prefix) && text.find('&') == std::string_view::npos)
        why += " (the shell cuts a link at '&': put the whole link in single quotes)";
    return why;
}

}  // namespace

std::variant<PairedServer, std::string> parse_pairing_link(std::string_view text) {
    auto read = read_pairing_link(text);
    if (auto* why = std::get_if<std::string>(&read)) return with_quoting_hint(std::move(*why), text);
    const PairingLink& link = std::get<PairingLink>(read);
    PairedServer out;
    auto udp = address_of(link.udp);
    if (!udp) return udp.error().text;
    out.udp = *udp;
    if (link.tcp) {
        auto tcp = address_of(*link.tcp);
        if (!tcp) return tcp.error().text;
        out.tcp = *tcp;
    }
    out.x25519_public = link.x25519_public;
    out.ed25519_public = link.ed25519_public;
    return out;
}

std::string format_pairing_link(const PairedServer& server) {
    PairingLink link{link_endpoint(server.udp), std::nullopt, server.x25519_public, server.ed25519_public};
    if (server.tcp) link.tcp = link_endpoint(*server.tcp);
    return format_pairing_link(link);
}

std::string server_fingerprint_text(const PairedServer& server) {
    // Both arguments are Key32, so the compiler cannot tell if they are swapped; the signing key
    // goes first.
    return fingerprint_text(server_fingerprint(server.ed25519_public, server.x25519_public));
}

}  // namespace mirantel::client
