// client/identity.h -- the client's own long-term keys: an Ed25519 signing seed (room roster and
// join proofs) and an X25519 static key (the Noise handshake), kept together in one owner-only
// file that is created once and never silently replaced.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/result.h"
#include "proto/crypto.h"

namespace mirantel::client {

inline constexpr std::string_view identity_file_name = "identity.key";
// Seed (32) | X25519 private key (32) | BLAKE2b-128 check over both, so a damaged file is told
// apart from a valid one instead of being used as a different identity.
inline constexpr std::size_t identity_keys_len = 64;
inline constexpr std::size_t identity_check_len = 16;
inline constexpr std::size_t identity_file_len = identity_keys_len + identity_check_len;

struct ClientIdentity {
    crypto::SecretKey signing_seed;
    crypto::SecretKey static_private;

    crypto::Key32 signing_public() const noexcept { return crypto::ed25519_public_key(signing_seed); }
    crypto::Key32 static_public() const noexcept { return crypto::x25519_public_key(static_private); }
};

using IdentityBytes = crypto::Secret<identity_file_len>;

// The file's bytes for an identity.
IdentityBytes encode_identity(const ClientIdentity& id) noexcept;
// The identity in a file's bytes; nullopt when the length or the check is wrong.
std::optional<ClientIdentity> decode_identity(std::span<const std::uint8_t> bytes) noexcept;

// Reads `dir`/identity.key, or creates it (mode 0600, atomically, never replacing another
// writer's file) when it does not exist. Errors are one line for the user: a file of the wrong
// size or with a failing check is "damaged" and left in place.
platform::Result<ClientIdentity> load_or_create_identity(const std::string& dir);

}  // namespace mirantel::client
