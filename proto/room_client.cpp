/*
 * Builds the signed messages a room member sends and carries control messages over a session. The
 * join and commit builders fill the fields first and sign last, because the signature covers a
 * digest of them. The transcript of one commit goes into the next as prev_transcript, which forms
 * a chain. ControlChannel uses one stream for both directions: seal cuts and then encrypts, while
 * open feeds received plaintext into reassembly.
 */
#include "proto/room_client.h"

#include <algorithm>

#include "proto/roster.h"

namespace mirantel {

JoinRequest make_join_request(const RoomId& room_id, std::uint8_t link_mode, const crypto::SecretKey& signing_seed,
                              const crypto::Key32& noise_key, const crypto::Key32& join_key,
                              std::vector<std::uint8_t> enc_join_meta) {
    JoinRequest j;
    j.room_id = room_id;
    j.link_mode = link_mode;
    // Derived from the seed, so that the signature made below verifies under the key the request
    // carries.
    j.signing_key = crypto::ed25519_public_key(signing_seed);
    j.noise_key = noise_key;
    j.join_key = join_key;
    j.enc_join_meta = std::move(enc_join_meta);
    sign_join_request(j, signing_seed);
    return j;
}

Commit make_commit(CommitDraft draft, const crypto::SecretKey& signing_seed) {
    Commit c;
    c.room_id = draft.room_id;
    c.epoch = draft.epoch;
    c.commit_key = crypto::ed25519_public_key(signing_seed);
    c.commit_dh_key = draft.commit_dh_key;
    c.prev_transcript = draft.prev_transcript;
    c.roster = std::move(draft.roster);
    // unique removes adjacent duplicates only, so the sort comes first: {B, A, B} becomes {A, B}.
    // The roster hash covers this final order, so member signatures must be made over the sorted
    // list without duplicates.
    std::sort(draft.revoked.begin(), draft.revoked.end());
    draft.revoked.erase(std::unique(draft.revoked.begin(), draft.revoked.end()), draft.revoked.end());
    c.revoked = std::move(draft.revoked);
    c.member_sigs = std::move(draft.member_sigs);
    c.profile_blob = std::move(draft.profile_blob);
    sign_commit(c, signing_seed);
    return c;
}

crypto::Digest32 commit_transcript(const Commit& c) noexcept {
    return transcript_hash(c.prev_transcript, c.epoch, roster_hash(c), c.commit_key);
}

MemberSignature sign_membership(std::uint16_t roster_id, const crypto::SecretKey& signing_seed,
                                const crypto::Digest32& roster_hash) noexcept {
    MemberSignature s;
    s.roster_id = roster_id;
    s.signature = crypto::ed25519_sign(signing_seed, roster_hash);
    return s;
}

ProtoResult<std::vector<PacketBytes>> ControlChannel::seal(ClientSession& session, const ControlMessage& message) {
    const auto plaintexts = stream_.cut(message);
    if (!plaintexts) return plaintexts.error();
    std::vector<PacketBytes> packets(plaintexts->size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // One failure discards the packets sealed so far: the caller gets the whole message or an
        // error.
        if (auto st = session.seal(OuterType::Control, (*plaintexts)[i], packets[i]); !st) return st.error();
    }
    return packets;
}

ProtoResult<std::optional<ControlMessage>> ControlChannel::open(std::span<const std::uint8_t> plaintext,
                                                               std::int64_t now) {
    ControlReceived received = stream_.receive(plaintext, now);
    switch (received.kind) {
    // This is a success holding an empty optional, so the caller must test for an error first and
    // then for a message.
    case ControlReceived::Kind::incomplete: return std::optional<ControlMessage>{};
    case ControlReceived::Kind::error: return received.error;
    case ControlReceived::Kind::message: break;
    }
    return std::optional<ControlMessage>(std::move(received.message));
}

}  // namespace mirantel
