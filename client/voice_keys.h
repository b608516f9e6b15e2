// client/voice_keys.h -- the voice key of a room epoch, handed to every member inside the signed
// Commit that starts the epoch. Each roster entry i owns 64 bytes of the profile blob -- its
// join key, then its wrapped copy of the voice key -- and the 16-byte tag of that wrap travels
// in the opaque bytes of its MemberSignature. 128 members fill exactly the blob's 8192 bytes.
// Thread-safe once crypto_init() has run.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "client/room_secret.h"
#include "proto/control.h"
#include "proto/crypto.h"

namespace mirantel::client {

inline constexpr std::size_t voice_key_slot_len = 64;   // join key (32) | wrapped voice key (32)
static_assert(voice_key_slot_len * max_roster_entries == max_profile_blob);
static_assert(voice_key_slot_len >= min_profile_blob);

// Fills `commit.profile_blob` and the opaque bytes of `commit.member_sigs` (which must already
// hold one entry per roster entry, in roster order) with `voice_key` wrapped for each member:
// to join_keys[i] through X25519 with the commit's DH key, under a key that also depends on the
// room secret, the epoch and the member's roster entry. False on an unusable join key.
bool seal_voice_key(const RoomKeys& room, Commit& commit, const crypto::SecretKey& commit_dh_private,
                    std::span<const crypto::Key32> join_keys, const crypto::SecretKey& voice_key);

// The voice key of roster entry `index` of a received commit, opened with that member's join
// private key; nullopt when the slot does not carry `own_join_key` or the wrap does not open
// (a committer without the room secret cannot make one that does).
std::optional<crypto::SecretKey> open_voice_key(const RoomKeys& room, const Commit& commit, std::size_t index,
                                                const crypto::Key32& own_join_key,
                                                const crypto::SecretKey& join_private);

// The join key of every roster entry, as the blob carries them; empty when the blob's size does
// not match the roster.
std::vector<crypto::Key32> commit_join_keys(const Commit& commit);

}  // namespace mirantel::client
