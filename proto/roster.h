// proto/roster.h -- the byte strings that room members hash and sign: the join proof, the
// roster hash, the commit digest and the transcript chain, and the key checks applied to them.
// Pure functions; thread-safe once crypto_init() has run.
//
// Every digest is unkeyed BLAKE2b-256 over an ASCII label (no terminator) and the fields,
// integers big-endian; every signature is Ed25519 over the 32-byte digest.
#pragma once

#include <span>

#include "proto/control.h"
#include "proto/crypto.h"

namespace mirantel {

// B2b("MR1-JOIN-POP" | room_id | signing_key | noise_key | join_key).
crypto::Digest32 join_proof(const RoomId& room_id, const crypto::Key32& signing_key, const crypto::Key32& noise_key,
                            const crypto::Key32& join_key) noexcept;

// B2b("MR1-ROSTER-v2" | BE32(n) | entries | BE32(r) | revoked keys | B2b("MR1-PROF-BLOB" | blob)).
crypto::Digest32 roster_hash(std::span<const RosterEntry> roster, std::span<const crypto::Key32> revoked,
                             std::span<const std::uint8_t> profile_blob) noexcept;
crypto::Digest32 roster_hash(const Commit& commit) noexcept;

// B2b("MR1-COMMIT-SIG" | room_id | BE64(epoch) | commit_key | commit_dh_key | prev_transcript |
//     roster_hash | member signatures), the message that commit_sig signs.
crypto::Digest32 commit_digest(const Commit& commit, const crypto::Digest32& roster_hash) noexcept;

// B2b("MR1-TRANSCRIPT" | prev_transcript | BE64(epoch) | roster_hash | commit_key): the
// transcript a room reaches when it accepts the commit.
crypto::Digest32 transcript_hash(const crypto::Digest32& prev_transcript, std::uint64_t epoch,
                                 const crypto::Digest32& roster_hash, const crypto::Key32& commit_key) noexcept;

// The join request's own checks: `noise_key` equals the sending session's static key and passes
// the X25519 check, and `join_sig` signs the join proof under `signing_key`. AuthFailed otherwise.
ProtoStatus check_join_request(const JoinRequest& request, const crypto::Key32& session_static_key) noexcept;

// The commit's cryptographic checks, in order: commit_sig over the commit digest under
// commit_key, then commit_dh_key (X25519), every roster signing key (Ed25519 point) and every
// roster noise key (X25519). AuthFailed at the first failure. The member signatures are covered
// by the digest but belong to the clients; they are not verified here.
ProtoStatus check_commit_keys(const Commit& commit, const crypto::Digest32& roster_hash) noexcept;

// Client side: fill in the signatures (join_sig, commit_sig) with the signer's Ed25519 seed.
void sign_join_request(JoinRequest& request, const crypto::SecretKey& signing_seed) noexcept;
void sign_commit(Commit& commit, const crypto::SecretKey& signing_seed) noexcept;

}  // namespace mirantel
