// client/pairing_link.h -- a server as the client keeps it, from the "mirantel://server?..." text
// the server prints in its banner: where to reach it (UDP, and TCP TLS when on) and its two
// public keys. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/address.h"
#include "proto/crypto.h"
#include "proto/pairing_link.h"

namespace mirantel::client {

struct PairedServer {
    SocketAddress udp;                    // s
    std::optional<SocketAddress> tcp;     // t, absent when the server runs without TCP
    crypto::Key32 x25519_public{};        // sp
    crypto::Key32 ed25519_public{};       // ed
    bool operator==(const PairedServer&) const = default;
};

// The link (read by the rules of proto/pairing_link.h), or a one-line reason. A host given by
// name is looked up now, and the server is kept under the address found.
std::variant<PairedServer, std::string> parse_pairing_link(std::string_view text);

// The link text as the server prints it.
std::string format_pairing_link(const PairedServer& server);

// The fingerprint text people compare with the server's banner.
std::string server_fingerprint_text(const PairedServer& server);

}  // namespace mirantel::client
