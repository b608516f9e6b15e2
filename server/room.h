// server/room.h -- one room: its members, the joiners waiting for a commit, the committer
// rotation, the signed roster of the current epoch and its floor, and the rules that change
// them: joining, leaving, applying a checked commit, expiry and the choice of a committer. A
// room knows its members by cid only; what it decides comes back as values for the room table
// (server/rooms.h) to act on. Touched only under the engine lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <optional>
#include <set>
#include <vector>

#include "proto/control.h"
#include "proto/crypto.h"
#include "server/floor.h"
#include "server/indexed_heap.h"
#include "server/session.h"

namespace mirantel {

// ---- Limits ---------------------------------------------------------------------------------
inline constexpr std::size_t max_room_members = 128;
inline constexpr std::size_t max_pending_joins = 16;
inline constexpr std::size_t max_pending_joins_per_ip = 4;
inline constexpr std::size_t max_committer_records = 256;

// ---- Timers ---------------------------------------------------------------------------------
inline constexpr std::int64_t pending_join_lifetime_us = 15'000'000;
inline constexpr std::int64_t committer_record_lifetime_us = 15'000'000;
inline constexpr std::int64_t pending_committer_lifetime_us = 15'000'000;
inline constexpr std::int64_t committer_rotation_us = 1'200'000;   // a requester's next committer, at most
inline constexpr std::int64_t committer_silence_us = 3'000'000;    // a committer this quiet is probed
inline constexpr std::int64_t probe_repeat_us = 1'000'000;
inline constexpr std::int64_t probe_series_us = 4'000'000;         // unanswered this long: dropped at the next join
inline constexpr std::int64_t commit_spacing_us = 1'000'000;       // between unprivileged commits
// A waiting joiner whose request went to a committer this long ago has had its turn: a newcomer
// from a network with fewer waiting joiners may take its place in a full room.
inline constexpr std::int64_t waiting_turn_us = 2'000'000;

// A joiner waiting for a commit that names it.
struct PendingJoin {
    crypto::Key32 signing_key{};
    crypto::Key32 noise_key{};
    std::int64_t first_request_at = 0;   // kept when the same session asks again
    IpAddress network{};                         // limit key of its address at its latest request
    std::optional<std::int64_t> forwarded_at{};  // when its request last went to a committer
    std::optional<JoinRequest> owed{};           // due to a committer, held back by the forwarding rate
};

// The room's allowance of JoinRequests forwarded to committers: `per_second`, up to a second's
// worth at once (0: no limit). Kept in millionths of a request.
struct ForwardAllowance {
    std::uint64_t per_second = 0;
    std::int64_t credit = -1;    // -1: full (not used yet)
    std::int64_t updated_at = 0;

    // Takes one forward's worth at `now`; false when none is left.
    bool take(std::int64_t now) noexcept;
};

// Committer rotation for one requester.
struct CommitterAttempt {
    std::int64_t last_request_at = 0;
    std::uint32_t attempts = 0;
};

struct PendingCommitter {
    std::uint32_t cid = 0;
    std::int64_t chosen_at = 0;
};

// Where a session stands in a room. A zombie is a member that left a whole probe series
// unanswered; the next join to its room drops it.
enum class MemberState : std::uint8_t { none, pending, member, zombie };

// What a join did to the room.
enum class JoinStep : std::uint8_t {
    refused_full,   // a newcomer beyond the room's limits: nothing changed, no answer
    founded,        // the first member of an empty room
    waiting,        // a pending joiner until a commit names it (again, when it asked before)
    rejoined,       // already a member (a lone member starts the room's history over)
};

// What a leave did to the room.
struct Departure {
    bool was_member = false;
    FloorOutcome floor;                    // the leaver's turn or queue place given up
    std::vector<std::uint32_t> dropped;    // pending joiners let go because no member is left
};

// What an accepted commit did to the room.
struct CommitApplied {
    std::vector<std::uint32_t> refused;      // pending joiners whose key the commit revoked
    std::vector<std::uint32_t> recipients;   // the members before, then the joiners it admitted
    std::vector<std::uint32_t> removed;      // members it left out
    std::vector<FloorOutcome> floor_changes;   // one per removed member
};

// The last commits a room accepted, by their signed digest and signature. A stale commit
// seen again is almost always one of them, replayed; its structure, signatures and keys held
// when it was accepted and cannot fail now, so its epoch alone decides what the sender hears,
// without the key checks that cost milliseconds for a full roster.
class AcceptedCommits {
public:
    static constexpr std::size_t capacity = 8;
    void remember(const crypto::Digest32& digest, const crypto::Signature& sig) noexcept;
    bool contains(const crypto::Digest32& digest, const crypto::Signature& sig) const noexcept;
    // The cheap first test: some remembered commit carries this signature.
    bool signed_with(const crypto::Signature& sig) const noexcept;

private:
    struct Entry {
        crypto::Digest32 digest{};
        crypto::Signature sig{};
    };
    std::array<Entry, capacity> entries_{};
    std::size_t count_ = 0;   // entries filled, up to capacity
    std::size_t next_ = 0;    // the oldest, replaced next
};

// A room's places in the room table's timer structures; kept by the table alone.
struct RoomSlots {
    std::uint32_t floor = no_slot;   // when its floor next has something due
    std::uint32_t sweep = no_slot;   // among the rooms with waiting joiners or committer records
};

struct Room {
    // Where `cid` stands; `session` (null: unknown) tells a member from a zombie.
    MemberState member_state(std::uint32_t cid, const Session* session, std::int64_t now) const;

    // A join by `cid` whose request was checked: a newcomer beyond the room's limits is
    // refused (`same_ip_pending` is how many pending joiners share its address); otherwise it
    // founds the room, waits for a commit, or joins again.
    JoinStep join(std::uint32_t cid, const JoinRequest& join, std::size_t same_ip_pending, std::int64_t now);
    // Takes `cid` out (member or pending) and gives up its floor; with the last member gone the
    // pending joiners go too, and the room is empty.
    Departure leave(std::uint32_t cid, std::int64_t now);
    // Moves the room to the commit's epoch: roster, revocations and transcript; admits the
    // joiners it names, removes the members it leaves out. `roster_hash` is the checked hash.
    CommitApplied apply_commit(std::uint32_t committer, const Commit& commit, const crypto::Digest32& roster_hash,
                               std::int64_t now);
    // The member that should commit for `requester` next, in rotation, or nothing when it asked
    // less than committer_rotation_us ago or no other member exists.
    std::optional<std::uint32_t> choose_committer(std::uint32_t requester, std::int64_t now);
    // Pending joins pending_join_lifetime_us old leave; returns the joiners let go.
    std::vector<std::uint32_t> expire_pending_joins(std::int64_t now);
    // Committer records committer_record_lifetime_us old go.
    void expire_committer_records(std::int64_t now);
    // Whether a request from `requester` would go to a committer now: another member exists
    // and it did not ask within committer_rotation_us.
    bool committer_due(std::uint32_t requester, std::int64_t now) const;
    // Waiting joiners from `network` (a limit key), those expired at `now` left out.
    std::size_t waiting_from(const IpAddress& network, std::int64_t now) const;
    // In a room full of waiting joiners, the one a newcomer whose network has `network_waiting`
    // joiners waiting here may replace: one whose request went to a committer waiting_turn_us ago
    // or more, from a network with more waiting joiners than the newcomer's, the most of all; of
    // those the one forwarded longest ago.
    std::optional<std::uint32_t> replaceable(std::size_t network_waiting, std::int64_t now) const;
    // The waiting joiner whose held-back request goes first: from the network that had a request
    // forwarded least recently (never first), then the longest waiting, then the lowest cid.
    std::optional<std::uint32_t> next_owed() const;
    // Both expiries; returns the joiners let go.
    std::vector<std::uint32_t> sweep(std::int64_t now);
    // A client's newer session takes over the membership of its older one, floor included.
    // False when `from` is no member.
    bool hand_over(std::uint32_t from, std::uint32_t to);

    // The RoomState of this room as `member_count` members would see it.
    RoomState state(std::size_t member_count) const;
    std::vector<std::uint32_t> member_cids() const;
    bool empty() const noexcept { return members.empty(); }

    RoomId room_id{};
    IpAddress creator{};                                     // limit key of the address that made it
    std::map<std::uint32_t, crypto::Key32> members;          // cid -> signing key it joined with
    std::map<std::uint32_t, PendingJoin> pending_joins;      // by joiner cid
    std::map<std::uint32_t, CommitterAttempt> committer_attempts;   // by requester cid
    std::optional<PendingCommitter> pending_committer;
    std::optional<std::vector<RosterEntry>> roster;          // of the current epoch
    std::set<crypto::Key32> revoked;                         // keys that may not be members
    std::uint64_t epoch = 0;
    std::optional<crypto::Digest32> transcript;              // of the current epoch
    std::int64_t last_commit_at = 0;
    AcceptedCommits accepted_commits;
    RoomNonce room_nonce{};                                  // tells incarnations of a room id apart
    std::size_t pending_per_network = max_pending_joins_per_ip;   // waiting joiners one network may have
    ForwardAllowance forwards;                               // JoinRequests it may forward
    std::uint8_t link_mode = default_link_mode;              // the first member's, from its join
    FloorState floor;
    RoomSlots slots;
};

}  // namespace mirantel
