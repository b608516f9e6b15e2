/*
 * Packs a member's session id and name into one buffer, encrypts it, and reverses that on the
 * receiving side. Sealing and opening both derive the key and rebuild the associated data through
 * the same two helpers, so a change to either helper must suit both directions. The name functions
 * at the end are separate from the encryption and check a locally chosen name.
 */
#include "client/profile_update.h"

#include <array>

#include "platform/random.h"
#include "proto/names.h"
#include "proto/wire.h"

namespace mirantel::client {
namespace {

constexpr std::string_view profile_label = "MR1-PROFILE";
constexpr std::size_t cid_len = 4;

std::optional<crypto::SecretKey> profile_key(const crypto::SecretKey& voice_key) {
    crypto::SecretKey key;
    if (!crypto::blake2b_keyed(key.span(), voice_key.span(), crypto::as_bytes(profile_label))) return std::nullopt;
    return key;
}

// Layout by offset: room id at 0, epoch at 32, roster id at 40, counter at 42, 50 bytes in all. A
// change to any of them after sealing makes aead_open fail.
std::array<std::uint8_t, 32 + 8 + 2 + 8> associated_data(const RoomId& room_id, const SealedProfileFields& f) {
    std::array<std::uint8_t, 32 + 8 + 2 + 8> ad{};
    std::copy(room_id.begin(), room_id.end(), ad.begin());
    store_be64(ad.data() + 32, f.epoch);
    store_be16(ad.data() + 40, f.roster_id);
    store_be64(ad.data() + 42, f.counter);
    return ad;
}

}  // namespace

std::optional<ProfileUpdate> seal_profile(const RoomId& room_id, const SealedProfileFields& fields,
                                          const crypto::SecretKey& voice_key, const Profile& profile) {
    // Counts the bytes as given; nothing is normalised here.
    if (profile.name.size() > member_name_max_bytes) return std::nullopt;
    auto key = profile_key(voice_key);
    if (!key) return std::nullopt;
    ProfileUpdate u;
    u.room_id = room_id;
    u.field_a = fields.epoch;
    u.field_b = fields.roster_id;
    u.field_c = fields.counter;
    // Profiles under one voice key share a derived key, so each seal needs a fresh nonce.
    if (!platform::os_random(u.field_d)) return std::nullopt;
    std::vector<std::uint8_t> plain(cid_len + profile.name.size());
    store_be32(plain.data(), profile.cid);
    std::copy(profile.name.begin(), profile.name.end(), plain.begin() + cid_len);
    std::vector<std::uint8_t> sealed(plain.size() + crypto::aead_tag_len);
    const auto ad = associated_data(room_id, fields);
    const bool ok = crypto::aead_seal(sealed, *key, u.field_d, ad, plain);
    // Wiped before the result is tested, so a failed seal clears it too.
    crypto::wipe(plain);
    if (!ok) return std::nullopt;
    // A 5-byte name gives 9 plain bytes and 25 sealed: 9 go to the payload, 16 to the tail.
    u.payload.assign(sealed.begin(), sealed.end() - crypto::aead_tag_len);
    std::copy(sealed.end() - crypto::aead_tag_len, sealed.end(), u.tail.begin());
    return u;
}

std::optional<Profile> open_profile(const ProfileUpdate& update, const crypto::SecretKey& voice_key) {
    // The lower bound keeps the load_be32 and the name length below from running past the buffer;
    // exactly 4 bytes means an empty name.
    if (update.payload.size() < cid_len || update.payload.size() > max_profile_payload) return std::nullopt;
    auto key = profile_key(voice_key);
    if (!key) return std::nullopt;
    std::vector<std::uint8_t> sealed(update.payload);
    sealed.insert(sealed.end(), update.tail.begin(), update.tail.end());
    std::vector<std::uint8_t> plain(update.payload.size());
    const auto ad = associated_data(update.room_id, {update.field_a, update.field_b, update.field_c});
    if (!crypto::aead_open(plain, *key, update.field_d, ad, sealed)) return std::nullopt;
    Profile p;
    p.cid = load_be32(plain.data());
    p.name = display_name(std::string_view(reinterpret_cast<const char*>(plain.data()) + cid_len, plain.size() - cid_len),
                          member_name_max_bytes);
    return p;
}

std::string normalised_own_name(std::string_view name) {
    // With the limit one higher, a name cut to 65 bytes still fails the size test in
    // own_name_error.
    return display_name(name, member_name_max_bytes + 1);
}

std::optional<std::string> own_name_error(std::string_view name) {
    const std::string n = normalised_own_name(name);
    if (n.empty()) return "--name is empty once control characters are removed";
    if (n.size() > member_name_max_bytes) return "--name is longer than 64 bytes of UTF-8";
    return std::nullopt;
}

}  // namespace mirantel::client
