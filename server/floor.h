// server/floor.h -- the floor of one room: who holds it, who waits, who is cooling down.
// Owned by its Room; touched only under the engine lock.
//
// Rooms use this through three calls: the holder for RoomState (held(), holder_cid,
// holder_floor_seq), release_floor when a member leaves or is removed, and replace_floor_cid
// when a member's session is replaced by a newer one of the same client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "proto/control.h"
#include "proto/crypto.h"

namespace mirantel {

inline constexpr std::size_t floor_queue_capacity = 16;
inline constexpr std::int64_t default_talk_limit_us = 60'000'000;   // an ordinary grant

enum class FloorMode : std::uint8_t { held = 0, held_priority = 1, idle = 2 };

struct QueueEntry {
    crypto::Key32 speaker_id{};   // the member's signing key
    std::int64_t enqueued_at = 0;
    std::uint32_t cid = 0;
    std::uint8_t priority = 0;
};

struct FloorState {
    FloorMode state = FloorMode::idle;
    std::uint32_t holder_cid = 0;
    crypto::Key32 holder_speaker_id{};
    std::uint64_t holder_floor_seq = 0;
    std::int64_t granted_at = 0;
    std::int64_t last_voice_at = 0;
    std::int64_t max_talk = 0;
    std::vector<QueueEntry> queue;                                  // at most 16, in order
    std::map<crypto::Key32, std::int64_t> cooldowns;                // ordinary requests refused until
    std::map<crypto::Key32, std::int64_t> priority_cooldowns;       // priority requests refused until
    std::int64_t talk_limit = default_talk_limit_us;
    std::uint64_t next_seq = 1;                                     // skips 0 on wrap-around

    bool held() const noexcept { return state != FloorMode::idle; }
    // Takes a fresh floor_seq.
    std::uint64_t take_seq() noexcept;
};

enum class FloorEndKind : std::uint8_t { released, talk_time, silent };

struct FloorEnd {
    FloorEndKind kind = FloorEndKind::released;
    std::uint32_t former_holder = 0;
    std::uint64_t floor_seq = 0;
};

struct FloorGrant {
    std::uint32_t holder_cid = 0;
    std::uint64_t floor_seq = 0;
    std::int64_t talk_time = 0;   // microseconds
};

// What a floor operation did, to be turned into messages to the room.
struct FloorOutcome {
    std::vector<std::uint32_t> dropped;   // queue entries dropped (expired or cooling down)
    std::optional<FloorEnd> end;
    std::optional<FloorGrant> grant;
    bool queue_changed = false;

    bool empty() const noexcept { return dropped.empty() && !end && !grant && !queue_changed; }
};

// `cid` gives up its part in the floor: its queue entries go, and a turn it holds ends (kind
// released, fresh floor_seq).
FloorOutcome release_floor(FloorState& floor, std::uint32_t cid, std::int64_t now);

// A member's session was replaced: the holder, its queue entries and any id formed from the
// old cid follow the new cid; a cool-down keeps the later of the two expiry times.
void replace_floor_cid(FloorState& floor, std::uint32_t old_cid, std::uint32_t new_cid);

// The 32-byte speaker id formed from a cid: the cid big-endian, then 28 zero bytes.
crypto::Key32 cid_speaker_id(std::uint32_t cid) noexcept;

}  // namespace mirantel
