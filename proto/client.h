// proto/client.h -- the client side of the protocol, for apps and our own tools: the Noise IK
// initiator with MAC1 and MAC2, the cookie of a CookieReply, and the client's transport keys.
// One thread per object. Times and randomness come from the caller (or os_random where noted).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "proto/cookie.h"
#include "proto/crypto.h"
#include "proto/handshake.h"
#include "proto/noise.h"
#include "proto/transport.h"
#include "proto/wire.h"

namespace mirantel {

// An established session as the client sees it.
struct ClientSession {
    SessionKeys keys;                       // send_key = what the server receives with
    std::uint32_t cid = 0;
    std::uint32_t protocol_version = 0;
    std::uint32_t server_clock_seconds = 0;

    // Seals one transport packet toward the server (errors as seal_transport).
    ProtoStatus seal(OuterType type, std::span<const std::uint8_t> plaintext, PacketBytes& out) noexcept;
    // Opens a transport packet from the server after checking its length, reserved byte and cid.
    // Returns the outer type; `plaintext` receives packet.size() - 26 bytes.
    // Errors: InvalidWire (length, type, reserved byte or cid), ReplayDetected, AuthFailed.
    ProtoResult<OuterType> open(std::span<const std::uint8_t> packet, std::span<std::uint8_t> plaintext) noexcept;
};

// One handshake attempt toward one server. Keeps the cookie of the last CookieReply so that the
// next init carries MAC2.
class ClientHandshake {
public:
    ClientHandshake(const crypto::SecretKey& client_static, const crypto::Key32& server_public) noexcept;

    // Builds a HandshakeInit carrying `timestamp` (must increase per static key), with MAC1,
    // and MAC2 when a cookie is held. Starts a new attempt: an earlier response is no longer
    // accepted. Errors: AuthFailed (the server key fails the public-key check).
    ProtoResult<InitBytes> make_init(std::uint64_t timestamp, const crypto::SecretKey& ephemeral_private) noexcept;
    // The same with an ephemeral key from os_random. Errors: also CryptoFailure.
    ProtoResult<InitBytes> make_init(std::uint64_t timestamp) noexcept;

    // Takes the cookie of a CookieReply answering the last init. Errors: AuthFailed (not ours,
    // wrong size, bad tag), InvalidInput (no init made yet).
    ProtoStatus accept_cookie_reply(std::span<const std::uint8_t> reply) noexcept;
    bool has_cookie() const noexcept { return cookie_.has_value(); }
    void forget_cookie() noexcept { cookie_.reset(); }

    // Reads the HandshakeResponse to the last init. Errors: InvalidWire (size, type, MAC1),
    // AuthFailed (Noise), InvalidInput (no init pending).
    ProtoResult<ClientSession> read_response(std::span<const std::uint8_t> response) noexcept;

    // MAC1 of the last init (what a CookieReply is bound to).
    const Mac& last_mac1() const noexcept { return last_mac1_; }

private:
    crypto::SecretKey static_;
    crypto::Key32 server_public_;
    noise::SymmetricState initial_;
    crypto::Digest32 mac1_key_;
    crypto::Digest32 cookie_key_;
    std::optional<noise::IkInitiator> pending_;
    std::optional<Cookie> cookie_;
    Mac last_mac1_{};
};

}  // namespace mirantel
