// proto/pairing_link.h -- the pairing link "mirantel://server?s=..&t=..&sp=..&ed=..": where a
// client reaches the server (UDP, and TCP TLS when on) and the server's two public keys. The
// server prints it in its banner and QR code; the client reads it. Hosts are IP literals or DNS
// names; nothing here resolves a name. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/address.h"
#include "proto/crypto.h"

namespace mirantel {

inline constexpr std::string_view pairing_link_prefix = "mirantel://server?";
inline constexpr std::size_t dns_name_max_len = 253;
inline constexpr std::size_t dns_label_max_len = 63;

// A host and port as the link carries them: a DNS name in `host`, or an IP literal, which is
// then also in `literal` (with the port and any IPv6 scope).
struct LinkEndpoint {
    std::string host;
    std::uint16_t port = 0;
    std::optional<SocketAddress> literal;
    bool operator==(const LinkEndpoint&) const = default;
};

LinkEndpoint link_endpoint(const SocketAddress& address);

// "host:port", with IPv6 literals as "[addr]:port" (a scope as "[addr%scope]:port").
std::string to_string(const LinkEndpoint& e);

// Letters, digits and hyphens in dot-separated labels of 1..63 bytes (no hyphen at either end of
// a label), 253 bytes at most, one trailing dot allowed; at least one letter somewhere, so that a
// mistyped IPv4 address is not taken for a name.
bool is_dns_name(std::string_view text) noexcept;

// HOST[:PORT]: an IPv4 literal, an IPv6 literal (in brackets when a port follows) or a DNS name;
// a port is 1..65535 in decimal, and an absent port is 0. nullopt for anything else.
std::optional<LinkEndpoint> parse_link_host(std::string_view text);

struct PairingLink {
    LinkEndpoint udp;                    // s
    std::optional<LinkEndpoint> tcp;     // t, absent when the server runs without TCP
    crypto::Key32 x25519_public{};       // sp
    crypto::Key32 ed25519_public{};      // ed
    bool operator==(const PairingLink&) const = default;
};

// The link text: "mirantel://server?s=..&t=..&sp=..&ed=.." (no t without TCP), keys in base64url
// without padding, values unchanged (no percent-encoding).
std::string format_pairing_link(const PairingLink& link);

// The link, or a one-line reason. Surrounding spaces and line ends are ignored. Parameters may
// come in any order; each of s, sp and ed must appear exactly once, t at most once, and an
// unknown parameter is refused (a newer link format is better reported than half understood).
// Addresses are hosts with a port 1..65535; keys are 43 characters of base64url and must be
// valid public keys.
std::variant<PairingLink, std::string> read_pairing_link(std::string_view text);

}  // namespace mirantel
