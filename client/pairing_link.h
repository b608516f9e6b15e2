// client/pairing_link.h -- the "mirantel://server?..." text a server prints in its banner: where
// to reach it (UDP, and TCP TLS when on) and its two public keys. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/address.h"
#include "proto/crypto.h"

namespace mirantel::client {

inline constexpr std::string_view pairing_link_prefix = "mirantel://server?";

struct PairedServer {
    SocketAddress udp;                    // s
    std::optional<SocketAddress> tcp;     // t, absent when the server runs without TCP
    crypto::Key32 x25519_public{};        // sp
    crypto::Key32 ed25519_public{};       // ed
    bool operator==(const PairedServer&) const = default;
};

// The link, or a one-line reason. Parameters may come in any order; each of s, sp and ed must
// appear exactly once, t at most once, and an unknown parameter is refused (a newer link format
// is better reported than half understood). Addresses are IP literals with a port; keys are
// 43 characters of base64url and must be valid public keys.
std::variant<PairedServer, std::string> parse_pairing_link(std::string_view text);

// The link text as the server prints it.
std::string format_pairing_link(const PairedServer& server);

// The fingerprint text people compare with the server's banner.
std::string server_fingerprint_text(const PairedServer& server);

}  // namespace mirantel::client
