/*
 * Stretches the room secret once into a master key, splits that into the room id and two separate
 * keys, and uses one of the keys to make and check the proof a joiner sends. Joiner and member run
 * the same derivation over a fixed salt and fixed labels, so equal secrets give equal keys with no
 * exchange between them. Changing the salt, a label or the Argon2id limits changes the room id and
 * both keys, and clients with the old values no longer meet the new ones.
 */
#include "client/room_secret.h"

#include <sodium.h>

#include "proto/roster.h"

namespace mirantel::client {
namespace {

constexpr std::string_view master_salt = "MR1-ROOM-SECRET1";   // crypto_pwhash_SALTBYTES long
// crypto_pwhash takes no salt length and reads exactly crypto_pwhash_SALTBYTES bytes, so a shorter
// literal would be read past its end.
static_assert(master_salt.size() == crypto_pwhash_SALTBYTES);

void subkey(std::span<std::uint8_t> out, const crypto::SecretKey& master, std::string_view label) noexcept {
    (void)crypto::blake2b_keyed(out, master.span(), crypto::as_bytes(label));
}

}  // namespace

std::optional<RoomKeys> derive_room_keys(std::string_view secret) {
    if (secret.size() < min_room_secret_len || secret.size() > max_room_secret_len) return std::nullopt;
    crypto::SecretKey master;
    if (crypto_pwhash(master.data(), master.size(), secret.data(), secret.size(),
                      reinterpret_cast<const unsigned char*>(master_salt.data()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                      crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return std::nullopt;
    }
    RoomKeys keys;
    subkey(keys.room_id, master, "MR1-ROOM-ID");
    subkey(keys.admit_key.span(), master, "MR1-ROOM-ADMIT");
    subkey(keys.wrap_key.span(), master, "MR1-ROOM-WRAP");
    return keys;
}

crypto::Digest32 admission_proof(const RoomKeys& keys, const crypto::Key32& signing_key, const crypto::Key32& noise_key,
                                 const crypto::Key32& join_key) noexcept {
    crypto::Digest32 out{};
    crypto::Blake2b h(out.size(), keys.admit_key.span());
    h.update(crypto::as_bytes("MR1-ADMIT"));
    h.update(keys.room_id);
    h.update(signing_key);
    h.update(noise_key);
    h.update(join_key);
    (void)h.final(out);
    return out;
}

bool admission_ok(const RoomKeys& keys, const JoinRequest& request) noexcept {
    // The cheap checks come first: another room's request, or a proof that is not 32 bytes long,
    // returns before any hashing or signature work.
    if (request.room_id != keys.room_id || request.enc_join_meta.size() != admission_proof_len) return false;
    const auto expected = admission_proof(keys, request.signing_key, request.noise_key, request.join_key);
    if (!crypto::equal_ct(expected, request.enc_join_meta)) return false;
    if (!crypto::x25519_public_key_ok(request.join_key)) return false;
    const auto proof = join_proof(request.room_id, request.signing_key, request.noise_key, request.join_key);
    return crypto::ed25519_verify(request.signing_key, request.join_sig, proof);
}

}  // namespace mirantel::client
