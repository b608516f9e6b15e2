// client/room_member.h -- one client's membership of a room: its JoinRequest with the proof of
// the room secret, the commits it makes as a member to admit proven joiners (all waiting
// joiners in one commit, each with a new voice key for the new epoch), and what it takes from
// the commits it receives: roster, epoch, transcript and its own copy of the voice key.
// The server's word is never taken for membership: a commit counts only when its signature
// holds and its voice-key wrap opens, which only a holder of the room secret can make.
// One thread per object; time comes in as `now`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/identity.h"
#include "client/room_secret.h"
#include "client/voice_frame.h"
#include "proto/control.h"

namespace mirantel::client {

// A commit of ours that has not come back from the server within this time is given up (it
// lost a race or was refused) and the joiners it carried are taken up again.
inline constexpr std::int64_t commit_retry_us = 2'000'000;
// A proven joiner waits at most this long for our commit (the server forgets it after 15 s).
inline constexpr std::int64_t admit_wait_us = 15'000'000;

class RoomMember {
public:
    // `join_private` is this run's join key: the voice keys of every epoch are wrapped to it.
    RoomMember(const RoomKeys& room, const ClientIdentity& identity, std::uint8_t link_mode,
               const crypto::SecretKey& join_private);

    // The JoinRequest to send (again, until admitted).
    JoinRequest join_request() const;

    // Takes a membership message from the server (RoomState, forwarded JoinRequest, Commit,
    // EpochConflictNotice); floor messages are not its business. Messages to send are appended.
    void on_message(const ControlMessage& message, std::int64_t now, std::vector<ControlMessage>& out);
    // Timers: retries a commit that did not come back, drops stale joiners.
    void tick(std::int64_t now, std::vector<ControlMessage>& out);

    const RoomId& room_id() const noexcept { return room_.room_id; }
    bool admitted() const noexcept { return admitted_; }
    bool removed() const noexcept { return removed_; }
    std::uint64_t epoch() const noexcept { return epoch_; }
    std::uint16_t roster_id() const noexcept { return roster_id_; }
    std::size_t roster_size() const noexcept { return roster_.size(); }
    // Joiners refused for lack of a valid proof of the room secret.
    std::uint64_t refused_joins() const noexcept { return refused_; }

    VoiceSealer& sealer() noexcept { return sealer_; }
    VoiceOpener& opener() noexcept { return opener_; }

    // Human-readable membership news since the last call ("admitted at epoch 3, 2 members").
    std::vector<std::string> take_news();

private:
    void on_room_state(const RoomState& state, std::int64_t now, std::vector<ControlMessage>& out);
    void on_join(const JoinRequest& join, std::int64_t now, std::vector<ControlMessage>& out);
    void on_commit(const Commit& commit);
    void commit_pending(std::int64_t now, std::vector<ControlMessage>& out);
    bool send_commit(std::vector<RosterEntry> roster, std::vector<crypto::Key32> join_keys, std::uint64_t epoch,
                     const crypto::Digest32& prev_transcript, std::int64_t now, std::vector<ControlMessage>& out);

    RoomKeys room_;
    ClientIdentity identity_;
    crypto::Key32 signing_key_{};
    crypto::Key32 noise_key_{};
    std::uint8_t link_mode_ = 1;
    crypto::SecretKey join_private_;
    crypto::Key32 join_key_{};

    bool admitted_ = false;
    bool removed_ = false;
    std::uint64_t epoch_ = 0;
    std::uint16_t roster_id_ = 0;
    bool admin_ = false;
    std::vector<RosterEntry> roster_;
    std::vector<crypto::Key32> join_keys_;
    crypto::Digest32 transcript_{};

    struct Waiting {
        JoinRequest join;
        std::int64_t since = 0;
    };
    std::map<crypto::Key32, Waiting> waiting_;   // proven joiners by signing key
    std::optional<std::pair<std::uint64_t, std::int64_t>> in_flight_;   // (epoch, sent at)
    std::uint64_t refused_ = 0;

    VoiceSealer sealer_;
    VoiceOpener opener_;
    std::vector<std::string> news_;
};

}  // namespace mirantel::client
