// proto/room_client.h -- the client side of rooms: signed JoinRequests and Commits, the
// transcript chain as the server computes it, and a control channel that numbers, fragments
// and seals outgoing messages and reassembles incoming ones. One thread per object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/client.h"
#include "proto/control.h"
#include "proto/crypto.h"
#include "proto/control_stream.h"

namespace mirantel {

// A JoinRequest for `room_id`, signed with the member's Ed25519 seed. `noise_key` must be the
// static key of the session that sends it.
JoinRequest make_join_request(const RoomId& room_id, std::uint8_t link_mode, const crypto::SecretKey& signing_seed,
                              const crypto::Key32& noise_key, const crypto::Key32& join_key,
                              std::vector<std::uint8_t> enc_join_meta = {});

// What a committer decides; make_commit adds its key, orders the revoked keys and signs.
struct CommitDraft {
    RoomId room_id{};
    std::uint64_t epoch = 0;                   // the room's epoch + 1
    crypto::Key32 commit_dh_key{};
    crypto::Digest32 prev_transcript{};        // commit_transcript() of the room's last commit
    std::vector<RosterEntry> roster;
    std::vector<crypto::Key32> revoked;
    std::vector<MemberSignature> member_sigs;  // one per roster entry; see sign_membership
    std::vector<std::uint8_t> profile_blob;    // 48..8192 bytes
};
Commit make_commit(CommitDraft draft, const crypto::SecretKey& signing_seed);

// The transcript a room reaches by accepting `commit`; the next commit carries it. The first
// commit of a room may carry any value and the chain starts from it.
crypto::Digest32 commit_transcript(const Commit& commit) noexcept;

// A member's own signature for a roster: Ed25519 over the roster hash (the opaque bytes are zero).
MemberSignature sign_membership(std::uint16_t roster_id, const crypto::SecretKey& signing_seed,
                                const crypto::Digest32& roster_hash) noexcept;

class ControlChannel {
public:
    // Encodes one message under a fresh message id, cuts it into fragments when needed and seals
    // each as a Control packet. Errors: those of ControlStream::cut and sealing.
    ProtoResult<std::vector<PacketBytes>> seal(ClientSession& session, const ControlMessage& message);
    // Takes the plaintext of one Control packet from the server: a message once complete,
    // nullopt while fragments are awaited. Errors: those of ControlStream::receive.
    ProtoResult<std::optional<ControlMessage>> open(std::span<const std::uint8_t> plaintext, std::int64_t now);

    const ControlStream& stream() const noexcept { return stream_; }

private:
    ControlStream stream_;
};

}  // namespace mirantel
