// client/room_secret.h -- what a room secret, shared out of band, turns into: the room id the
// server sees, a key that proves a joiner knows the secret, and a key that binds the voice keys
// of every commit to the secret. Thread-safe once crypto_init() has run.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "proto/control.h"
#include "proto/crypto.h"

namespace mirantel::client {

// A shorter secret is too easy to guess from the room id, which the server sees.
inline constexpr std::size_t min_room_secret_len = 8;
inline constexpr std::size_t max_room_secret_len = 1024;
// The admission proof travels as the whole of a JoinRequest's enc_join_meta.
inline constexpr std::size_t admission_proof_len = 32;

struct RoomKeys {
    RoomId room_id{};
    crypto::SecretKey admit_key;   // MACs the joiner's keys: the admission proof
    crypto::SecretKey wrap_key;    // enters every voice-key wrap of a commit
};

// Argon2id (libsodium's interactive limits) stretches the secret into a master key, so a guess
// at a room id costs the guesser as much as a client pays once per run; the three values are
// keyed BLAKE2b-256 of the master key over distinct labels. nullopt when the secret is shorter
// than 8 or longer than 1024 bytes, or the memory for Argon2id is not available.
std::optional<RoomKeys> derive_room_keys(std::string_view secret);

// keyed-B2b-256(admit_key, "MR1-ADMIT" | room_id | signing_key | noise_key | join_key).
crypto::Digest32 admission_proof(const RoomKeys& keys, const crypto::Key32& signing_key, const crypto::Key32& noise_key,
                                 const crypto::Key32& join_key) noexcept;

// Whether a (forwarded) JoinRequest is for this room, carries a valid proof of the secret in its
// enc_join_meta and a valid join signature. The server has checked that noise_key is the
// sender's; the signature is checked again here since the member does not trust the server.
bool admission_ok(const RoomKeys& keys, const JoinRequest& request) noexcept;

}  // namespace mirantel::client
