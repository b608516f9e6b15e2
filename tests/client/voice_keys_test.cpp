// End-to-end voice keys: the room secret's derived values, admission proofs, the voice key
// wrapped into a commit for every member (128 members within the control messages' caps), and
// the sealing of frames with nonces that never repeat.
#include <set>

#include <gtest/gtest.h>

#include "client/room_member.h"
#include "client/room_secret.h"
#include "client/voice_frame.h"
#include "client/voice_keys.h"
#include "platform/random.h"
#include "proto/room_client.h"
#include "proto/roster.h"

namespace mirantel::client {
namespace {

crypto::SecretKey random_secret() {
    crypto::SecretKey k;
    EXPECT_TRUE(platform::os_random(k.span()));
    return k;
}

ClientIdentity random_identity() { return {random_secret(), random_secret()}; }

class VoiceKeysTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(crypto::crypto_init());
        room = new RoomKeys(*derive_room_keys("correct horse battery"));
        other_room = new RoomKeys(*derive_room_keys("correct horse battery!"));
    }
    static void TearDownTestSuite() {
        delete room;
        delete other_room;
    }
    static RoomKeys* room;
    static RoomKeys* other_room;
};
RoomKeys* VoiceKeysTest::room = nullptr;
RoomKeys* VoiceKeysTest::other_room = nullptr;

TEST_F(VoiceKeysTest, SecretDerivesStableDistinctValues) {
    auto again = derive_room_keys("correct horse battery");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->room_id, room->room_id);
    EXPECT_TRUE(crypto::equal_ct(again->admit_key.span(), room->admit_key.span()));
    EXPECT_NE(other_room->room_id, room->room_id);
    EXPECT_FALSE(crypto::equal_ct(room->admit_key.span(), room->wrap_key.span()));
    EXPECT_FALSE(crypto::equal_ct(room->room_id, room->admit_key.span()));
    EXPECT_FALSE(derive_room_keys("short"));
    EXPECT_FALSE(derive_room_keys(std::string(1025, 'x')));
}

TEST_F(VoiceKeysTest, AdmissionNeedsTheSecretAndTheJoinersOwnKeys) {
    const ClientIdentity joiner = random_identity();
    const crypto::SecretKey join_private = random_secret();
    RoomMember member(*room, joiner, 1, join_private);
    const JoinRequest good = member.join_request();
    EXPECT_TRUE(admission_ok(*room, good));

    RoomMember outsider(*other_room, joiner, 1, join_private);
    JoinRequest wrong_secret = outsider.join_request();
    wrong_secret.room_id = room->room_id;   // aims at our room without knowing its secret
    EXPECT_FALSE(admission_ok(*room, wrong_secret));

    JoinRequest replayed = good;   // someone else's keys under a copied proof
    replayed.noise_key = crypto::x25519_public_key(random_secret());
    EXPECT_FALSE(admission_ok(*room, replayed));
    JoinRequest other_join = good;
    other_join.join_key = crypto::x25519_public_key(random_secret());
    EXPECT_FALSE(admission_ok(*room, other_join));
    JoinRequest no_proof = good;
    no_proof.enc_join_meta.clear();
    EXPECT_FALSE(admission_ok(*room, no_proof));
    JoinRequest bad_sig = good;
    bad_sig.join_sig[3] ^= 1;
    EXPECT_FALSE(admission_ok(*room, bad_sig));
}

// A commit of `n` members sealed with one voice key; join privates returned for opening.
struct SealedCommit {
    Commit commit;
    std::vector<crypto::SecretKey> join_privates;
    crypto::SecretKey voice_key;
};

SealedCommit sealed_commit(const RoomKeys& room, std::size_t n) {
    SealedCommit out;
    out.voice_key = random_secret();
    const crypto::SecretKey dh = random_secret();
    const crypto::SecretKey committer = random_secret();
    Commit& c = out.commit;
    c.room_id = room.room_id;
    c.epoch = 7;
    c.commit_dh_key = crypto::x25519_public_key(dh);
    std::vector<crypto::Key32> join_keys;
    for (std::size_t i = 0; i < n; ++i) {
        const crypto::SecretKey sign = i == 0 ? committer : random_secret();
        c.roster.push_back({static_cast<std::uint16_t>(i + 1), crypto::ed25519_public_key(sign),
                            crypto::x25519_public_key(random_secret()), static_cast<std::uint8_t>(i == 0)});
        c.member_sigs.push_back({static_cast<std::uint16_t>(i + 1), {}, {}});
        out.join_privates.push_back(random_secret());
        join_keys.push_back(crypto::x25519_public_key(out.join_privates.back()));
    }
    EXPECT_TRUE(seal_voice_key(room, c, dh, join_keys, out.voice_key));
    sign_commit(c, committer);
    c.commit_key = crypto::ed25519_public_key(committer);
    sign_commit(c, committer);
    return out;
}

TEST_F(VoiceKeysTest, EveryMemberOfA128RoomOpensTheKeyAndTheCommitFitsTheCaps) {
    SealedCommit s = sealed_commit(*room, max_roster_entries);
    const Commit& c = s.commit;
    EXPECT_EQ(c.profile_blob.size(), max_profile_blob);
    auto encoded = encode_control(c);
    ASSERT_TRUE(encoded);
    EXPECT_LE(encoded->size(), max_commit_len);
    auto decoded = decode_control(*encoded);
    ASSERT_TRUE(decoded);
    const Commit& back = std::get<Commit>(*decoded);
    const auto join_keys = commit_join_keys(back);
    ASSERT_EQ(join_keys.size(), max_roster_entries);
    for (std::size_t i = 0; i < max_roster_entries; ++i) {
        auto key = open_voice_key(*room, back, i, join_keys[i], s.join_privates[i]);
        ASSERT_TRUE(key) << i;
        EXPECT_TRUE(crypto::equal_ct(key->span(), s.voice_key.span()));
    }
}

TEST_F(VoiceKeysTest, WrapsOpenOnlyForTheirMemberTheSecretAndUnchangedBytes) {
    SealedCommit s = sealed_commit(*room, 3);
    const auto keys = commit_join_keys(s.commit);
    // Another member's slot, another room secret, a foreign join key: nothing opens.
    EXPECT_FALSE(open_voice_key(*room, s.commit, 1, keys[1], s.join_privates[2]));
    EXPECT_FALSE(open_voice_key(*other_room, s.commit, 1, keys[1], s.join_privates[1]));
    EXPECT_FALSE(open_voice_key(*room, s.commit, 1, keys[2], s.join_privates[2]));
    // Any change of the slot, the tag, the epoch or the member's entry breaks the wrap.
    struct Change {
        const char* what;
        void (*apply)(Commit&);
    };
    const Change changes[] = {
        {"wrapped byte", [](Commit& c) { c.profile_blob[64 + 40] ^= 1; }},
        {"tag byte", [](Commit& c) { c.member_sigs[1].opaque[0] ^= 1; }},
        {"epoch", [](Commit& c) { c.epoch += 1; }},
        {"roster id", [](Commit& c) { c.roster[1].roster_id = 9; }},
        {"noise key", [](Commit& c) { c.roster[1].noise_key[0] ^= 1; }},
        {"dh key", [](Commit& c) { c.commit_dh_key = c.roster[2].noise_key; }},
    };
    for (const auto& ch : changes) {
        Commit changed = s.commit;
        ch.apply(changed);
        EXPECT_FALSE(open_voice_key(*room, changed, 1, keys[1], s.join_privates[1])) << ch.what;
    }
    EXPECT_TRUE(open_voice_key(*room, s.commit, 1, keys[1], s.join_privates[1]));
}

TEST(VoiceFrameTest, FramesOpenOnceUnderTheirEpochKeyOnly) {
    ASSERT_TRUE(crypto::crypto_init());
    const crypto::SecretKey k5 = random_secret(), k6 = random_secret();
    VoiceSealer sealer;
    EXPECT_FALSE(sealer.seal(std::vector<std::uint8_t>{1}));   // no key yet
    sealer.set_key(5, 2, k5);
    const std::vector<std::uint8_t> frame = {1, 2, 3, 4, 5};
    auto a = sealer.seal(frame), b = sealer.seal(frame);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), frame.size() + voice_frame_overhead);
    EXPECT_NE(*a, *b);   // same frame, next counter

    VoiceOpener opener;
    EXPECT_FALSE(opener.open(*a));   // no key
    opener.add_key(5, k5);
    auto opened = opener.open(*a);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->frame, frame);
    EXPECT_EQ(opened->roster_id, 2);
    EXPECT_EQ(opened->counter, 0u);
    EXPECT_FALSE(opener.open(*a));   // replayed
    EXPECT_TRUE(opener.open(*b));

    // The epoch before stays open for frames in flight; two epochs back is forgotten.
    sealer.set_key(6, 2, k6);
    auto c = sealer.seal(frame);
    opener.add_key(6, k6);
    EXPECT_TRUE(opener.open(*c));
    VoiceSealer old;
    old.set_key(5, 3, k5);
    EXPECT_TRUE(opener.open(*old.seal(frame)));
    opener.add_key(7, random_secret());
    EXPECT_FALSE(opener.open(*old.seal(frame)));

    // Any changed byte, header included, fails the tag.
    VoiceOpener fresh;
    fresh.add_key(6, k6);
    for (std::size_t i = 0; i < c->size(); ++i) {
        auto changed = *c;
        changed[i] ^= 0x01;
        EXPECT_FALSE(fresh.open(changed)) << i;
    }
}

TEST(VoiceFrameTest, NonceIsSenderEpochAndCounterAndNeverRepeatsForOneSealer) {
    const auto n = voice_frame_nonce(0x0102, 0x1122334455667788ull, 0xA0B0C0D0u);
    const std::array<std::uint8_t, 12> expected = {0x01, 0x02, 0x55, 0x66, 0x77, 0x88, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0};
    EXPECT_EQ(n, expected);
    ASSERT_TRUE(crypto::crypto_init());
    const crypto::SecretKey k = random_secret();
    VoiceSealer sealer;
    sealer.set_key(1, 1, k);
    std::set<std::vector<std::uint8_t>> headers;
    for (int i = 0; i < 1000; ++i) {
        auto s = sealer.seal(std::vector<std::uint8_t>{0});
        headers.emplace(s->begin(), s->begin() + voice_frame_header_len);
    }
    EXPECT_EQ(headers.size(), 1000u);
    // Handing the same epoch's key again does not restart the counter.
    sealer.set_key(1, 1, k);
    EXPECT_EQ(sealer.next_counter(), 1000u);
    // Two members of one epoch differ in the sender field even at equal counters.
    EXPECT_NE(voice_frame_nonce(1, 1, 0), voice_frame_nonce(2, 1, 0));
}

// Three members and an outsider, with the server's role played by hand: the first opens the
// room, admits the second with one commit, refuses a joiner that lacks the secret, and both
// members can then read each other's frames.
TEST_F(VoiceKeysTest, MembersAdmitProvenJoinersAndShareTheVoiceKey) {
    const ClientIdentity a_id = random_identity(), b_id = random_identity(), c_id = random_identity();
    RoomMember a(*room, a_id, 1, random_secret()), b(*room, b_id, 1, random_secret());
    RoomMember c(*other_room, c_id, 1, random_secret());
    std::vector<ControlMessage> out;

    RoomState alone;
    alone.room_id = room->room_id;
    alone.member_count = 1;
    a.on_message(alone, 0, out);
    ASSERT_EQ(out.size(), 1u);
    const Commit first = std::get<Commit>(out[0]);
    EXPECT_EQ(first.epoch, 1u);
    out.clear();
    a.on_message(first, 0, out);   // the server relays it back
    ASSERT_TRUE(a.admitted());
    // An admitted member tells the room its sealed profile after every new epoch.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ProfileUpdate>(out[0]));
    out.clear();

    JoinRequest cj = c.join_request();
    cj.room_id = room->room_id;
    a.on_message(cj, 10, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(a.refused_joins(), 1u);

    a.on_message(b.join_request(), 10, out);
    ASSERT_EQ(out.size(), 1u);
    const Commit second = std::get<Commit>(out[0]);
    EXPECT_EQ(second.epoch, 2u);
    EXPECT_EQ(second.roster.size(), 2u);
    EXPECT_EQ(second.prev_transcript, commit_transcript(first));
    out.clear();
    a.on_message(second, 20, out);
    b.on_message(second, 20, out);
    c.on_message(second, 20, out);
    ASSERT_TRUE(b.admitted());
    EXPECT_FALSE(c.admitted());
    EXPECT_EQ(b.roster_id(), 2);

    auto from_b = b.sealer().seal(std::vector<std::uint8_t>{9, 9});
    auto opened = a.opener().open(*from_b);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->roster_id, 2);
    EXPECT_FALSE(c.opener().open(*from_b));
    // The two members' profiles, and no further commit.
    ASSERT_EQ(out.size(), 2u);
    for (const auto& m : out) EXPECT_TRUE(std::holds_alternative<ProfileUpdate>(m));
}

}  // namespace
}  // namespace mirantel::client
