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
// After the server reports fewer members than the roster holds, every member answers with a
// sealed profile; whoever has not answered within this time is taken for gone.
inline constexpr std::int64_t roll_call_us = 1'000'000;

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
    // Timers: retries a commit that did not come back, drops stale joiners, closes a roll call.
    void tick(std::int64_t now, std::vector<ControlMessage>& out);

    // What this member tells the others in its sealed profile: its session id at the server
    // and its name (normalised, at most 64 bytes; empty for none). Sent after every new epoch.
    void set_cid(std::uint32_t cid) noexcept { cid_ = cid; }
    void set_name(std::string name) { name_ = std::move(name); }
    const std::string& own_name() const noexcept { return name_; }

    const RoomId& room_id() const noexcept { return room_.room_id; }
    bool admitted() const noexcept { return admitted_; }
    bool removed() const noexcept { return removed_; }
    std::uint64_t epoch() const noexcept { return epoch_; }
    std::uint16_t roster_id() const noexcept { return roster_id_; }
    std::size_t roster_size() const noexcept { return roster_.size(); }
    const std::vector<RosterEntry>& roster() const noexcept { return roster_; }
    // The name a roster entry sent, or "member R" without one.
    std::string name_of(std::uint16_t roster_id) const;
    // Whether the roster entry has sent a name.
    bool has_name(std::uint16_t roster_id) const;
    // The roster id of the member at session `cid`, as its profile said; 0 when unknown.
    std::uint16_t roster_id_of_cid(std::uint32_t cid) const;
    // Joiners refused for lack of a valid proof of the room secret.
    std::uint64_t refused_joins() const noexcept { return refused_; }

    VoiceSealer& sealer() noexcept { return sealer_; }
    VoiceOpener& opener() noexcept { return opener_; }

    // Human-readable membership news since the last call ("admitted at epoch 3, 2 members").
    std::vector<std::string> take_news();

private:
    void on_room_state(const RoomState& state, std::int64_t now, std::vector<ControlMessage>& out);
    void on_join(const JoinRequest& join, std::int64_t now, std::vector<ControlMessage>& out);
    void on_commit(const Commit& commit, std::vector<ControlMessage>& out);
    void on_profile(const ProfileUpdate& update, std::int64_t now, std::vector<ControlMessage>& out);
    void send_profile(std::vector<ControlMessage>& out);
    void close_roll_call(std::int64_t now, std::vector<ControlMessage>& out);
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

    crypto::SecretKey voice_key_;   // of epoch_, while admitted
    std::uint32_t cid_ = 0;
    std::string name_;
    std::uint64_t profile_counter_ = 0;
    struct Heard {
        std::uint64_t epoch = 0;
        std::uint64_t counter = 0;
        std::uint32_t cid = 0;
        std::string name;
    };
    std::map<std::uint16_t, Heard> heard_;   // by roster id, members of the current roster only
    struct RollCall {
        std::int64_t started = 0;
        std::size_t expected = 0;   // members the server counts
        std::vector<std::uint16_t> present;
    };
    std::optional<RollCall> roll_call_;

    VoiceSealer sealer_;
    VoiceOpener opener_;
    std::vector<std::string> news_;
};

}  // namespace mirantel::client
