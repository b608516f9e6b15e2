// server/room.h -- one room: its members, the joiners waiting for a commit, the committer
// rotation, the signed roster of the current epoch and its floor. Owned by the engine's room
// table; touched only under the engine lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "proto/control.h"
#include "proto/crypto.h"
#include "server/floor.h"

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

// A joiner waiting for a commit that names it.
struct PendingJoin {
    crypto::Key32 signing_key{};
    crypto::Key32 noise_key{};
    std::int64_t first_request_at = 0;   // kept when the same session asks again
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

struct Room {
    RoomId room_id{};
    std::map<std::uint32_t, crypto::Key32> members;          // cid -> signing key it joined with
    std::map<std::uint32_t, PendingJoin> pending_joins;      // by joiner cid
    std::map<std::uint32_t, CommitterAttempt> committer_attempts;   // by requester cid
    std::optional<PendingCommitter> pending_committer;
    std::optional<std::vector<RosterEntry>> roster;          // of the current epoch
    std::set<crypto::Key32> revoked;                         // keys that may not be members
    std::uint64_t epoch = 0;
    std::optional<crypto::Digest32> transcript;              // of the current epoch
    std::int64_t last_commit_at = 0;
    RoomNonce room_nonce{};                                  // tells incarnations of a room id apart
    std::uint8_t link_mode = 0;                              // 0 until the first member sets it
    FloorState floor;
};

}  // namespace mirantel
