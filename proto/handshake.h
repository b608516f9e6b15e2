// proto/handshake.h -- the two handshake messages of a session: the 159-byte HandshakeInit and
// the 94-byte HandshakeResponse, built on the Noise IK core with our name form and prologue.
// The server is always the responder; proto/client.h holds the initiator side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/crypto.h"
#include "proto/noise.h"
#include "proto/transport.h"
#include "proto/wire.h"

namespace mirantel {

inline constexpr std::string_view noise_protocol_name = "Noise_IK_25519_ChaChaPoly_BLAKE2b";
inline constexpr std::string_view noise_prologue = "MIRANTEL-v1-HOP";
inline constexpr std::uint32_t protocol_version = 1;

// HandshakeInit: type | 0 | e (32) | s (32 + 16) | timestamp (8 + 16) | MAC1 | MAC2 | zero padding.
inline constexpr std::size_t init_len = 159;
inline constexpr std::size_t init_ephemeral_off = 2;
inline constexpr std::size_t init_static_off = 34;
inline constexpr std::size_t init_payload_off = 82;
inline constexpr std::size_t init_mac1_off = 106;
inline constexpr std::size_t init_mac2_off = 122;
inline constexpr std::size_t init_padding_off = 138;
inline constexpr std::size_t init_payload_len = 8;   // handshake_timestamp, big-endian
static_assert(init_ephemeral_off + noise::message1_len(init_payload_len) == init_mac1_off);
static_assert(init_padding_off + 21 == init_len);

// HandshakeResponse: type | 0 | e (32) | payload (12 + 16) | MAC1 | 16 zero bytes.
inline constexpr std::size_t response_len = 94;
inline constexpr std::size_t response_ephemeral_off = 2;
inline constexpr std::size_t response_mac1_off = 62;
inline constexpr std::size_t response_mac2_off = 78;
inline constexpr std::size_t response_payload_len = 12;   // cid, protocol_version, server_clock_seconds
static_assert(response_ephemeral_off + noise::message2_len(response_payload_len) == response_mac1_off);
static_assert(response_mac2_off + 16 == response_len);

using InitBytes = std::array<std::uint8_t, init_len>;
using ResponseBytes = std::array<std::uint8_t, response_len>;

// The state both sides start from for a server key: hashed name, prologue, server static key.
noise::SymmetricState handshake_initial_state(const crypto::Key32& server_public) noexcept;

// The engine clock in whole seconds, truncated to 32 bits.
std::uint32_t server_clock_seconds(std::int64_t now) noexcept;

struct ResponsePayload {
    std::uint32_t cid = 0;
    std::uint32_t protocol_version = mirantel::protocol_version;
    std::uint32_t server_clock_seconds = 0;
};

// The responder's view of an accepted HandshakeInit.
struct InitReading {
    noise::IkResponder responder;
    std::uint64_t timestamp = 0;    // handshake_timestamp
};

// Runs the Noise part of a received 159-byte init (the caller has checked length, reserved
// byte, padding and MACs). Errors: AuthFailed (bad key, zero DH result, bad tag).
ProtoResult<InitReading> read_handshake_init(const noise::SymmetricState& initial,
                                             const crypto::SecretKey& server_private,
                                             std::span<const std::uint8_t> init) noexcept;

// Completes the handshake: writes the 94-byte response (MAC1 with `mac1_key`, zero MAC2) and
// fills the server's transport keys for `payload.cid`. Errors: AuthFailed (zero DH result).
ProtoStatus write_handshake_response(noise::IkResponder& responder, const crypto::SecretKey& ephemeral_private,
                                     const ResponsePayload& payload, const crypto::Digest32& mac1_key,
                                     ResponseBytes& out, SessionKeys& keys) noexcept;

}  // namespace mirantel
