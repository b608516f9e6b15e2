// client/profile_update.h -- a member's profile (its display name, and the session id the server
// gave it so floor messages can be matched to a roster entry) sealed under the epoch's voice key
// into a ProfileUpdate, which the server relays without being able to read it.
//
// Fields of the ProfileUpdate: field_a = epoch, field_b = the sender's roster id, field_c = a
// counter that only grows per sender, field_d = 12 random nonce bytes, payload = the sealed
// profile (BE32 session id | name in UTF-8), tail = the 16-byte tag. The AEAD is
// ChaCha20-Poly1305 under keyed-B2b-256(voice key, "MR1-PROFILE") -- a key of its own, so a
// random nonce here can never meet a frame nonce -- with room_id | BE64 epoch | BE16 roster id
// | BE64 counter as associated data. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/control.h"
#include "proto/crypto.h"

namespace mirantel::client {

// Longest name a member shows, in UTF-8 bytes after normalisation.
inline constexpr std::size_t member_name_max_bytes = 64;

struct Profile {
    std::uint32_t cid = 0;   // the sender's session id at the server
    std::string name;        // as sent; empty when the member has none
};

struct SealedProfileFields {
    std::uint64_t epoch = 0;
    std::uint16_t roster_id = 0;
    std::uint64_t counter = 0;
};

// The ProfileUpdate, or nullopt when the random source fails or the name is too long.
std::optional<ProfileUpdate> seal_profile(const RoomId& room_id, const SealedProfileFields& fields,
                                          const crypto::SecretKey& voice_key, const Profile& profile);

// The profile when the update opens under `voice_key`; its name is shown as display_name()
// makes it (at most member_name_max_bytes).
std::optional<Profile> open_profile(const ProfileUpdate& update, const crypto::SecretKey& voice_key);

// The name a member chose with --name, normalised; an error text when nothing showable is left
// or it is longer than member_name_max_bytes.
std::optional<std::string> own_name_error(std::string_view name);
std::string normalised_own_name(std::string_view name);

}  // namespace mirantel::client
