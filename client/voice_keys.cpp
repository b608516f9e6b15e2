/*
 * Wraps one voice key separately for every roster entry, and unwraps a single member's copy. Both
 * directions rebuild the same wrapping key with wrap_key, so the commit's epoch, room id, DH
 * public key and roster must be final before sealing; changing one afterwards makes the wraps fail
 * to open.
 */
#include "client/voice_keys.h"

#include <algorithm>

#include "proto/wire.h"

namespace mirantel::client {
namespace {

// Each wrap key is used once: the commit's DH key is new for every commit.
constexpr std::array<std::uint8_t, 12> zero_nonce{};

// Hashes the inputs with BLAKE2b keyed by the room's wrap key. The order of the updates is part of
// the format, since sealer and opener must arrive at identical bytes. The index itself is not
// hashed; the entry's roster id and keys tie the result to it. It is not range-checked here, so
// callers check it first.
std::optional<crypto::SecretKey> wrap_key(const RoomKeys& room, const Commit& commit, std::size_t index,
                                          const crypto::SecretKey& shared, const crypto::Key32& join_key) {
    const RosterEntry& e = commit.roster[index];
    std::uint8_t epoch[8], id[2];
    store_be64(epoch, commit.epoch);
    id[0] = static_cast<std::uint8_t>(e.roster_id >> 8);
    id[1] = static_cast<std::uint8_t>(e.roster_id);
    crypto::SecretKey out;
    crypto::Blake2b h(out.size(), room.wrap_key.span());
    h.update(crypto::as_bytes("MR1-VOICE-WRAP"));
    h.update(shared.span());
    h.update(commit.commit_dh_key);
    h.update(join_key);
    h.update(commit.room_id);
    h.update(epoch);
    h.update(id);
    h.update(e.signing_key);
    h.update(e.noise_key);
    if (!h.final(out.span())) return std::nullopt;
    return out;
}

}  // namespace

bool seal_voice_key(const RoomKeys& room, Commit& commit, const crypto::SecretKey& commit_dh_private,
                    std::span<const crypto::Key32> join_keys, const crypto::SecretKey& voice_key) {
    const std::size_t n = commit.roster.size();
    // member_sigs must already have its full size because the loop writes each tag into an
    // existing entry.
    if (n == 0 || n > max_roster_entries || join_keys.size() != n || commit.member_sigs.size() != n) return false;
    // From here on the commit is being changed: a false return in the loop leaves the blob and
    // perhaps some tags partly filled, so such a commit is not to be sent.
    commit.profile_blob.assign(n * voice_key_slot_len, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!crypto::x25519_public_key_ok(join_keys[i])) return false;
        auto shared = crypto::x25519_shared(commit_dh_private, join_keys[i]);
        if (!shared) return false;
        auto key = wrap_key(room, commit, i, *shared, join_keys[i]);
        if (!key) return false;
        // Entry 3 starts at byte 192: its join key takes 192 to 223 and its wrapped key 224 to
        // 255.
        std::uint8_t* slot = commit.profile_blob.data() + i * voice_key_slot_len;
        std::copy(join_keys[i].begin(), join_keys[i].end(), slot);
        std::array<std::uint8_t, 32 + crypto::aead_tag_len> sealed{};
        if (!crypto::aead_seal(sealed, *key, zero_nonce, {}, voice_key.span())) return false;
        // The cipher's output is 32 bytes of ciphertext followed by the tag; the slot has room
        // only for the first part.
        std::copy_n(sealed.begin(), 32, slot + 32);
        std::copy_n(sealed.begin() + 32, crypto::aead_tag_len, commit.member_sigs[i].opaque.begin());
    }
    return true;
}

std::optional<crypto::SecretKey> open_voice_key(const RoomKeys& room, const Commit& commit, std::size_t index,
                                                const crypto::Key32& own_join_key,
                                                const crypto::SecretKey& join_private) {
    const std::size_t n = commit.roster.size();
    // All sizes are checked before any pointer into the blob is formed, as the commit came from
    // someone else.
    if (index >= n || commit.member_sigs.size() != n || commit.profile_blob.size() != n * voice_key_slot_len) {
        return std::nullopt;
    }
    const std::uint8_t* slot = commit.profile_blob.data() + index * voice_key_slot_len;
    // A different join key here means the copy was wrapped for another key pair, so the private
    // key could not open it.
    if (!std::equal(own_join_key.begin(), own_join_key.end(), slot)) return std::nullopt;
    // X25519 gives both sides the same secret: the sealer combined its private key with this
    // member's join key, the mirror of this call.
    auto shared = crypto::x25519_shared(join_private, commit.commit_dh_key);
    if (!shared) return std::nullopt;
    auto key = wrap_key(room, commit, index, *shared, own_join_key);
    if (!key) return std::nullopt;
    // Puts ciphertext and tag back together in the order aead_open expects.
    std::array<std::uint8_t, 32 + crypto::aead_tag_len> sealed{};
    std::copy_n(slot + 32, 32, sealed.begin());
    std::copy(commit.member_sigs[index].opaque.begin(), commit.member_sigs[index].opaque.end(), sealed.begin() + 32);
    crypto::SecretKey voice;
    if (!crypto::aead_open(voice.span(), *key, zero_nonce, {}, sealed)) return std::nullopt;
    return voice;
}

std::vector<crypto::Key32> commit_join_keys(const Commit& commit) {
    std::vector<crypto::Key32> out;
    // An empty result can also mean an empty roster with an empty blob, so it does not by itself
    // prove a mismatch.
    if (commit.profile_blob.size() != commit.roster.size() * voice_key_slot_len) return out;
    out.resize(commit.roster.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::copy_n(commit.profile_blob.data() + i * voice_key_slot_len, 32, out[i].begin());
    }
    return out;
}

}  // namespace mirantel::client
