// Membership digests and their checks.
#include "proto/roster.h"

#include <algorithm>
#include <array>

namespace mirantel {

namespace {

// Each digest starts with its own label, so one made for a join cannot pass for one made for a
// commit. Labels are hashed without a length or terminator; they differ in the first letter after
// "MR1-", so none is a prefix of another. Signer and checker must use the same text.
constexpr std::string_view label_join = "MR1-JOIN-POP";
constexpr std::string_view label_roster = "MR1-ROSTER-v2";
constexpr std::string_view label_blob = "MR1-PROF-BLOB";
constexpr std::string_view label_commit = "MR1-COMMIT-SIG";
constexpr std::string_view label_transcript = "MR1-TRANSCRIPT";

// Chains updates into one 32-byte BLAKE2b hash. Nothing marks where a field ends, so callers must
// keep fields fixed in size, put a count before a list, hash a variable part separately or place
// it last.
class Hasher {
public:
    Hasher(std::string_view label) noexcept : h_(32) { h_.update(crypto::as_bytes(label)); }
    Hasher& add(crypto::Bytes b) noexcept {
        h_.update(b);
        return *this;
    }
    Hasher& be16(std::uint16_t v) noexcept {
        const std::array<std::uint8_t, 2> b = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        return add(b);
    }
    Hasher& be32(std::uint32_t v) noexcept {
        std::array<std::uint8_t, 4> b;
        store_be32(b.data(), v);
        return add(b);
    }
    Hasher& be64(std::uint64_t v) noexcept {
        std::array<std::uint8_t, 8> b;
        store_be64(b.data(), v);
        return add(b);
    }
    crypto::Digest32 done() noexcept {
        crypto::Digest32 d{};
        (void)h_.final(d);   // cannot fail: the length matches the constructor's
        return d;
    }

private:
    crypto::Blake2b h_;
};

}  // namespace

crypto::Digest32 join_proof(const RoomId& room_id, const crypto::Key32& signing_key, const crypto::Key32& noise_key,
                            const crypto::Key32& join_key) noexcept {
    return Hasher(label_join).add(room_id).add(signing_key).add(noise_key).add(join_key).done();
}

crypto::Digest32 roster_hash(std::span<const RosterEntry> roster, std::span<const crypto::Key32> revoked,
                             std::span<const std::uint8_t> profile_blob) noexcept {
    Hasher h(label_roster);
    // Each entry in one update: the hash is the same, and a full roster hashes in a third of
    // the time (a replayed commit is checked by this hash alone).
    h.be32(static_cast<std::uint32_t>(roster.size()));
    for (const RosterEntry& e : roster) {
        std::array<std::uint8_t, roster_entry_len> bytes;
        // The id takes bytes 0-1, the keys 2-33 and 34-65, and the admin byte 66, which makes 67
        // with no gap. The array starts uninitialized, so a new field needs its own offset and a
        // matching roster_entry_len.
        store_be16(bytes.data(), e.roster_id);
        std::copy(e.signing_key.begin(), e.signing_key.end(), bytes.begin() + 2);
        std::copy(e.noise_key.begin(), e.noise_key.end(), bytes.begin() + 34);
        bytes[66] = e.admin;
        h.add(bytes);
    }
    // The count marks where the keys end; an empty list adds just four zero bytes.
    h.be32(static_cast<std::uint32_t>(revoked.size()));
    static_assert(sizeof(crypto::Key32) == 32);   // the keys lie end to end
    h.add(crypto::Bytes(reinterpret_cast<const std::uint8_t*>(revoked.data()), revoked.size() * 32));
    // The blob goes in as its own 32-byte digest, so its length need not be encoded.
    return h.add(Hasher(label_blob).add(profile_blob).done()).done();
}

crypto::Digest32 roster_hash(const Commit& commit) noexcept {
    return roster_hash(commit.roster, commit.revoked, commit.profile_blob);
}

// Leaves out commit_sig, which is made from this digest. roster_hash stands for the roster, the
// revoked keys and the blob, so a caller that already has it need not hash them again.
crypto::Digest32 commit_digest(const Commit& c, const crypto::Digest32& roster_hash) noexcept {
    Hasher h(label_commit);
    h.add(c.room_id).be64(c.epoch).add(c.commit_key).add(c.commit_dh_key).add(c.prev_transcript).add(roster_hash);
    // No count is needed: the fields before are fixed in size and these equal-sized records come
    // last, so the total length gives their number.
    for (const MemberSignature& s : c.member_sigs) {
        std::array<std::uint8_t, member_signature_len> bytes;
        store_be16(bytes.data(), s.roster_id);
        std::copy(s.signature.begin(), s.signature.end(), bytes.begin() + 2);
        std::copy(s.opaque.begin(), s.opaque.end(), bytes.begin() + 66);
        h.add(bytes);
    }
    return h.done();
}

crypto::Digest32 transcript_hash(const crypto::Digest32& prev_transcript, std::uint64_t epoch,
                                 const crypto::Digest32& roster_hash, const crypto::Key32& commit_key) noexcept {
    return Hasher(label_transcript).add(prev_transcript).be64(epoch).add(roster_hash).add(commit_key).done();
}

ProtoStatus check_join_request(const JoinRequest& j, const crypto::Key32& session_static_key) noexcept {
    const auto failed = ProtocolError::of(ProtocolErrorKind::AuthFailed);
    // Ties the request to its session: a copy sent over a session with another static key stops
    // here, before the signature check.
    if (j.noise_key != session_static_key || !crypto::x25519_public_key_ok(j.noise_key)) return failed;
    const auto proof = join_proof(j.room_id, j.signing_key, j.noise_key, j.join_key);
    if (!crypto::ed25519_verify(j.signing_key, j.join_sig, proof)) return failed;
    return {};
}

// roster_hash must belong to this same commit, as it is not recomputed here. The signature comes
// first, so a commit that fails it costs no pass over the roster.
ProtoStatus check_commit_keys(const Commit& c, const crypto::Digest32& roster_hash) noexcept {
    const auto failed = ProtocolError::of(ProtocolErrorKind::AuthFailed);
    if (!crypto::ed25519_verify(c.commit_key, c.commit_sig, commit_digest(c, roster_hash))) return failed;
    if (!crypto::x25519_public_key_ok(c.commit_dh_key)) return failed;
    for (const RosterEntry& e : c.roster) {
        if (!crypto::ed25519_point_ok(e.signing_key)) return failed;
    }
    for (const RosterEntry& e : c.roster) {
        if (!crypto::x25519_public_key_ok(e.noise_key)) return failed;
    }
    return {};
}

void sign_join_request(JoinRequest& j, const crypto::SecretKey& signing_seed) noexcept {
    j.join_sig = crypto::ed25519_sign(signing_seed, join_proof(j.room_id, j.signing_key, j.noise_key, j.join_key));
}

// Call this last: changing a covered field afterwards, member signatures included, invalidates
// commit_sig. commit_key is not set here and must already match the seed, or check_commit_keys
// refuses the commit.
void sign_commit(Commit& c, const crypto::SecretKey& signing_seed) noexcept {
    c.commit_sig = crypto::ed25519_sign(signing_seed, commit_digest(c, roster_hash(c)));
}

}  // namespace mirantel
