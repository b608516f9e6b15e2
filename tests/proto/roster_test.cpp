// Membership digests against byte strings built by hand, and every way a signature check fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proto/control.h"
#include "proto/crypto.h"
#include "proto/roster.h"

namespace mirantel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is v * 13 + i modulo 256, so seed(1) starts 13, 14, 15 and seed(200) starts at 40. As 13
// is odd, two different values of v give different keys, and each run repeats the same ones.
crypto::SecretKey seed(std::uint8_t v) {
    crypto::SecretKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(v * 13 + i);
    return k;
}

// Text goes in without a terminator or a length, so a label such as "MR1-JOIN-POP" adds exactly
// its 12 characters.
void put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void put(Bytes& b, std::span<const std::uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
// Writes the low width bytes of v, the highest first: a v of 2 at width 4 gives 0, 0, 0, 2. The
// width must not pass 8, as a shift by 64 bits or more is undefined.
void put_be(Bytes& b, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A failed hash is only recorded as a test failure, because an ASSERT cannot be used in a function
// that returns a value; the caller still gets a digest and goes on.
crypto::Digest32 b2b(const Bytes& b) {
    crypto::Digest32 d{};
    EXPECT_TRUE(crypto::blake2b(d, b));
    return d;
}

class Roster : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(crypto::crypto_init()); }

    // A member with an Ed25519 seed and an X25519 static key.
    struct Member {
        crypto::SecretKey sign_seed;
        crypto::Key32 signing_key;
        crypto::Key32 noise_key;
    };
    // The two keys come from different seeds, v and v + 100, so a digest that mixes up the signing
    // key and the noise key cannot match by chance.
    static Member member(std::uint8_t v) {
        Member m{seed(v), {}, {}};
        m.signing_key = crypto::ed25519_public_key(m.sign_seed);
        m.noise_key = crypto::x25519_public_key(seed(static_cast<std::uint8_t>(v + 100)));
        return m;
    }

    // Entry 0 is the committer with id 1 and the admin flag; the others are member(2), member(3)
    // and so on. The committer must therefore be member(1): with member(2) as committer and n = 2,
    // the same keys would stand in the roster twice.
    Commit commit_by(const Member& committer, std::size_t n) {
        Commit c;
        c.room_id.fill(0x42);
        c.epoch = 5;
        c.commit_key = committer.signing_key;
        c.commit_dh_key = crypto::x25519_public_key(seed(200));
        c.prev_transcript.fill(0x33);
        for (std::size_t i = 0; i < n; ++i) {
            const Member m = i == 0 ? committer : member(static_cast<std::uint8_t>(i + 1));
            c.roster.push_back({static_cast<std::uint16_t>(i + 1), m.signing_key, m.noise_key,
                                static_cast<std::uint8_t>(i == 0)});
            MemberSignature s;
            s.roster_id = static_cast<std::uint16_t>(i + 1);
            // These are filler bytes rather than real signatures, so a commit accepted by
            // check_commit_keys says nothing about the member signatures being verified.
            s.signature.fill(static_cast<std::uint8_t>(i));
            c.member_sigs.push_back(s);
        }
        c.profile_blob.assign(48, 0x11);
        // Signing comes last because the signature covers the fields filled in above; a test that
        // alters the commit afterwards must sign again if it wants a valid signature.
        sign_commit(c, committer.sign_seed);
        return c;
    }
};

TEST_F(Roster, DigestsMatchTheirByteStrings) {
    const Member a = member(1);
    Commit c = commit_by(a, 2);
    // The keys differ only in their first byte, which makes their order visible in the hash. The
    // commit's signature no longer fits after this change, which does not matter here, as only
    // digests are compared.
    c.revoked = {crypto::Key32{}, [] { crypto::Key32 k{}; k[0] = 1; return k; }()};

    Bytes blob = {};
    put(blob, "MR1-PROF-BLOB");
    put(blob, c.profile_blob);
    Bytes roster;
    put(roster, "MR1-ROSTER-v2");
    put_be(roster, 2, 4);
    // Each entry takes 2 + 32 + 32 + 1 = 67 bytes, in the order in which the commit holds it, so
    // the same members in another order give another hash.
    for (const auto& e : c.roster) {
        put_be(roster, e.roster_id, 2);
        put(roster, e.signing_key);
        put(roster, e.noise_key);
        roster.push_back(e.admin);
    }
    put_be(roster, 2, 4);
    for (const auto& k : c.revoked) put(roster, k);
    // The profile blob enters as its own labelled digest, so the roster input grows by a fixed
    // size whatever the blob's length.
    put(roster, b2b(blob));
    const auto rh = b2b(roster);
    EXPECT_EQ(roster_hash(c), rh);

    Bytes digest;
    put(digest, "MR1-COMMIT-SIG");
    put(digest, c.room_id);
    put_be(digest, c.epoch, 8);
    put(digest, c.commit_key);
    put(digest, c.commit_dh_key);
    put(digest, c.prev_transcript);
    put(digest, rh);
    // No count goes before the member signatures, unlike the roster and the revoked keys, which
    // each start with a four-byte one.
    for (const auto& s : c.member_sigs) {
        put_be(digest, s.roster_id, 2);
        put(digest, s.signature);
        put(digest, s.opaque);
    }
    EXPECT_EQ(commit_digest(c, rh), b2b(digest));

    Bytes transcript;
    put(transcript, "MR1-TRANSCRIPT");
    // The old transcript is part of the new one, which chains each epoch to those before it. The
    // DH key and the member signatures are left out here; they count only in the commit digest.
    put(transcript, c.prev_transcript);
    put_be(transcript, c.epoch, 8);
    put(transcript, rh);
    put(transcript, c.commit_key);
    EXPECT_EQ(transcript_hash(c.prev_transcript, c.epoch, rh, c.commit_key), b2b(transcript));

    JoinRequest j;
    // Different fill values, 9 here and 4 for the join key, make a swap of the two fields show in
    // the digest.
    j.room_id.fill(9);
    j.signing_key = a.signing_key;
    j.noise_key = a.noise_key;
    j.join_key.fill(4);
    Bytes proof;
    put(proof, "MR1-JOIN-POP");
    put(proof, j.room_id);
    put(proof, j.signing_key);
    put(proof, j.noise_key);
    put(proof, j.join_key);
    EXPECT_EQ(join_proof(j.room_id, j.signing_key, j.noise_key, j.join_key), b2b(proof));
}

TEST_F(Roster, EmptyRevokedListContributesACountOfZero) {
    const Commit c = commit_by(member(1), 1);
    Bytes blob;
    put(blob, "MR1-PROF-BLOB");
    put(blob, c.profile_blob);
    Bytes roster;
    put(roster, "MR1-ROSTER-v2");
    put_be(roster, 1, 4);
    put_be(roster, 1, 2);
    put(roster, c.roster[0].signing_key);
    put(roster, c.roster[0].noise_key);
    roster.push_back(1);
    // The zero count still takes four bytes. Without them the blob digest would move forward and
    // the hash would differ.
    put_be(roster, 0, 4);
    put(roster, b2b(blob));
    EXPECT_EQ(roster_hash(c), b2b(roster));
}

TEST_F(Roster, JoinProofAcceptsOnlyTheSignedRoomAndTheSendersKey) {
    const Member a = member(1);
    JoinRequest j;
    j.room_id.fill(9);
    j.signing_key = a.signing_key;
    j.noise_key = a.noise_key;
    j.join_key.fill(4);
    sign_join_request(j, a.sign_seed);
    EXPECT_TRUE(check_join_request(j, a.noise_key));

    const Member b = member(2);
    using Patch = std::function<void(JoinRequest&, crypto::Key32& session_key)>;
    // Rows that only change a field leave the old signature in place, so it no longer fits. Rows
    // that sign again with a's seed have a correct signature and test the key checks alone. In the
    // last row byte 63 is the top byte of S, which is little-endian, so setting its high bits
    // lifts S above the group order of about 2^252.
    const std::vector<std::pair<std::string, Patch>> rows = {
        {"proof made for another room", [](JoinRequest& r, crypto::Key32&) { r.room_id[0] ^= 1; }},
        {"noise key of another session, validly signed",
         [&](JoinRequest& r, crypto::Key32&) {
             // The session key stays a's, so with the signature valid only the comparison with the
             // session can refuse this request.
             r.noise_key = b.noise_key;
             sign_join_request(r, a.sign_seed);
         }},
        {"small-order noise key that is the session's",
         [&](JoinRequest& r, crypto::Key32& session) {
             r.noise_key = crypto::Key32{};
             // The session key follows the bad key and the request is signed again, which leaves
             // neither a mismatch nor a wrong signature; only a check of the key itself can refuse
             // it.
             session = r.noise_key;
             sign_join_request(r, a.sign_seed);
         }},
        {"join key changed", [](JoinRequest& r, crypto::Key32&) { r.join_key[31] ^= 0x80; }},
        {"signed by another key", [&](JoinRequest& r, crypto::Key32&) { sign_join_request(r, b.sign_seed); }},
        {"S not below the group order", [](JoinRequest& r, crypto::Key32&) { r.join_sig[63] |= 0xF0; }},
    };
    for (const auto& [name, patch] : rows) {
        JoinRequest bad = j;
        crypto::Key32 session_key = a.noise_key;
        patch(bad, session_key);
        const auto st = check_join_request(bad, session_key);
        // The check must stop the test on a success, since the next line reads the error.
        ASSERT_FALSE(st) << name;
        EXPECT_EQ(st.error().kind, ProtocolErrorKind::AuthFailed) << name;
    }
}

TEST_F(Roster, CommitSignatureCoversEveryField) {
    const Member a = member(1);
    const Commit good = commit_by(a, 3);
    EXPECT_TRUE(check_commit_keys(good, roster_hash(good)));

    using Patch = std::function<void(Commit&)>;
    // No row signs again, and the replacement DH key is a valid one, so the refusal there comes
    // from the signature and not from the key check.
    const std::vector<std::pair<std::string, Patch>> rows = {
        {"two roster entries swapped", [](Commit& c) { std::swap(c.roster[1], c.roster[2]); }},
        {"one byte of the profile blob", [](Commit& c) { c.profile_blob[47] ^= 1; }},
        {"one opaque byte of a member signature", [](Commit& c) { c.member_sigs[2].opaque[15] ^= 1; }},
        {"one byte of a member signature", [](Commit& c) { c.member_sigs[0].signature[0] ^= 1; }},
        {"a revoked key added", [](Commit& c) { c.revoked.push_back(crypto::Key32{}); }},
        {"the epoch", [](Commit& c) { c.epoch += 1; }},
        {"the previous transcript", [](Commit& c) { c.prev_transcript[0] ^= 1; }},
        {"an admin flag", [](Commit& c) { c.roster[1].admin = 1; }},
        {"the dh key", [](Commit& c) { c.commit_dh_key = crypto::x25519_public_key(seed(201)); }},
    };
    for (const auto& [name, patch] : rows) {
        Commit bad = good;
        patch(bad);
        // The roster hash is taken from the changed commit. Roster, blob and revoked keys reach
        // the digest only through it, so the old hash would hide those changes.
        EXPECT_FALSE(check_commit_keys(bad, roster_hash(bad))) << name;
    }
}

TEST_F(Roster, CommitKeysMustBeValidEvenWhenSigned) {
    const Member a = member(1);
    // The neutral point's encoding (y = 1) is of small order: with S = 0 and R = the neutral point
    // the equation holds for any message, so only the key check can stop it.
    crypto::Key32 neutral{};
    neutral[0] = 1;
    Commit small_order = commit_by(a, 2);
    small_order.commit_key = neutral;
    // The committer's roster entry changes too, so a mismatch between it and the commit key cannot
    // be the reason for the refusal.
    small_order.roster[0].signing_key = neutral;
    small_order.commit_sig.fill(0);
    // R is the first 32 bytes, little-endian, so y = 1 is a 1 in byte 0; S is the second half and
    // stays zero.
    small_order.commit_sig[0] = 1;
    EXPECT_FALSE(check_commit_keys(small_order, roster_hash(small_order)));

    using Patch = std::function<void(Commit&)>;
    // X25519 ignores the top bit of a public key, so the second row names the same point in
    // another encoding, and that is refused as well.
    const std::vector<std::pair<std::string, Patch>> rows = {
        {"dh key of small order", [](Commit& c) { c.commit_dh_key = crypto::Key32{}; }},
        {"dh key with its top bit set", [](Commit& c) { c.commit_dh_key[31] |= 0x80; }},
        {"roster signing key of small order", [&](Commit& c) { c.roster[1].signing_key = neutral; }},
        {"roster noise key of small order", [](Commit& c) { c.roster[1].noise_key = crypto::Key32{}; }},
    };
    for (const auto& [name, patch] : rows) {
        Commit bad = commit_by(a, 2);
        patch(bad);
        sign_commit(bad, a.sign_seed);   // a correct signature over the bad keys
        EXPECT_FALSE(check_commit_keys(bad, roster_hash(bad))) << name;
    }
}

}  // namespace
}  // namespace mirantel
