// server/floor.h -- the floor of one room: who holds it, who waits, who is cooling down, and the
// operations that move it (requests, releases, the timers and the voice check).
//
// Pure state and functions: no session, socket or clock. Each operation takes `now` and
// reports what it did as a FloorOutcome (or, for a request, a FloorAnswer around one), which
// the engine turns into messages to the room. Owned by its Room; touched only under the engine
// lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "proto/crypto.h"

namespace mirantel {

// ---- Constants ------------------------------------------------------------------------------
inline constexpr std::size_t floor_queue_capacity = 16;
inline constexpr std::int64_t default_talk_limit_us = 60'000'000;      // an ordinary grant
inline constexpr std::int64_t priority_talk_cap_us = 20'000'000;       // a priority grant: min(talk_limit, this)
inline constexpr std::int64_t queue_max_wait_us = 15'000'000;          // an entry this old is dropped
inline constexpr std::int64_t silence_limit_us = 1'500'000;            // without accepted voice: the turn ends
inline constexpr std::int64_t talk_time_cooldown_us = 2'000'000;       // ordinary requests, after the talk time ran out
inline constexpr std::int64_t priority_cooldown_us = 30'000'000;       // priority requests, after a priority grant

// The `state` field: held by an ordinary grant, held by a priority grant, or idle.
enum class FloorMode : std::uint8_t { held = 0, held_priority = 1, idle = 2 };

struct QueueEntry {
    crypto::Key32 speaker_id{};   // the member's signing key
    std::int64_t enqueued_at = 0;
    std::uint32_t cid = 0;
    std::uint8_t priority = 0;    // 0 or 1
};

struct FloorState {
    FloorMode state = FloorMode::idle;
    std::uint32_t holder_cid = 0;
    crypto::Key32 holder_speaker_id{};
    std::uint64_t holder_floor_seq = 0;
    std::int64_t granted_at = 0;
    std::int64_t last_voice_at = 0;                                 // the grant time until voice arrives
    std::int64_t max_talk = 0;                                      // talk time of the current grant
    std::vector<QueueEntry> queue;                                  // at most 16, in order
    std::map<crypto::Key32, std::int64_t> cooldowns;                // ordinary requests refused until
    std::map<crypto::Key32, std::int64_t> priority_cooldowns;       // priority requests refused until
    std::int64_t talk_limit = default_talk_limit_us;
    std::uint64_t next_seq = 1;                                     // skips 0 on wrap-around

    bool held() const noexcept { return state != FloorMode::idle; }
    bool held_by(std::uint32_t cid) const noexcept { return held() && holder_cid == cid; }
    // Takes a fresh floor_seq.
    std::uint64_t take_seq() noexcept;
};

enum class FloorEndKind : std::uint8_t { released, talk_time, silent };

struct FloorEnd {
    FloorEndKind kind = FloorEndKind::released;
    std::uint32_t former_holder = 0;
    std::uint64_t floor_seq = 0;   // fresh, not the ended grant's
    bool operator==(const FloorEnd&) const = default;
};

struct FloorGrant {
    std::uint32_t holder_cid = 0;
    std::uint64_t floor_seq = 0;
    std::int64_t talk_time = 0;   // microseconds
    bool operator==(const FloorGrant&) const = default;
};

// What a floor operation did, to be turned into messages to the room.
struct FloorOutcome {
    std::vector<std::uint32_t> dropped;   // queue entries dropped (expired, cooling down, pushed out), in order
    std::optional<FloorEnd> end;
    std::optional<FloorGrant> grant;
    bool queue_changed = false;           // entries came, went or moved: positions may differ

    bool empty() const noexcept { return dropped.empty() && !end && !grant && !queue_changed; }
};

// Timers: drops queue entries that waited 15 s or more and cool-downs that are over; ends a turn
// whose talk time is used up (the speaker then cools down for 2 s) or whose holder was silent
// for 1.5 s, and hands the floor to the next waiting member.
FloorOutcome floor_tick(FloorState& floor, std::int64_t now);

// The earliest time floor_tick would change anything: a queue entry's expiry, the end of the
// talk time or of the silence allowance of the turn. Cool-downs are checked where they are
// used, so their clean-up is never due. Nothing when the floor is idle with an empty queue.
std::optional<std::int64_t> floor_next_deadline(const FloorState& floor) noexcept;

// Only when idle: hands the floor to the first queue entry that is not cooling down (the ones
// that are get dropped). Adds to `outcome`.
void grant_next(FloorState& floor, std::int64_t now, FloorOutcome& outcome);

// `cid` gives up its part in the floor: its queue entries go, the timers run, and a turn it
// still holds ends (kind released) and passes on.
FloorOutcome release_floor(FloorState& floor, std::uint32_t cid, std::int64_t now);

// ---- Requests -------------------------------------------------------------------------------

enum class FloorResult : std::uint8_t { granted, queued, queue_full, cooldown };

// The answer to one FloorRequest.
struct FloorAnswer {
    FloorResult result = FloorResult::queue_full;
    FloorGrant grant;                 // granted: the requester's grant (talk time: granted or remaining)
    std::uint16_t position = 0;       // queued: 1-based place in the queue
    // What the timers and the queue did on the way: a turn the timers ended, a grant they made
    // (possibly to the requester, then also reported as `grant`), dropped entries, queue change.
    FloorOutcome outcome;
};

// A member's FloorRequest (`speaker_id` = its signing key, `priority` 0 or 1). Never fails: the
// refusals are results.
FloorAnswer request_floor(FloorState& floor, std::uint32_t cid, const crypto::Key32& speaker_id, bool priority,
                          std::int64_t now);

// ---- Voice and session replacement ------------------------------------------------------------

// Whether a voice packet from `cid` may be relayed: it holds the floor, its talk time is not
// used up and it has not been silent for 1.5 s. An accepted packet moves last_voice_at forward.
bool accept_voice(FloorState& floor, std::uint32_t cid, std::int64_t now) noexcept;

// A member's session was replaced: the holder, its queue entries and any id formed from the
// old cid follow the new cid; a cool-down keeps the later of the two expiry times.
void replace_floor_cid(FloorState& floor, std::uint32_t old_cid, std::uint32_t new_cid);

// The 32-byte speaker id formed from a cid: the cid big-endian, then 28 zero bytes.
crypto::Key32 cid_speaker_id(std::uint32_t cid) noexcept;

}  // namespace mirantel
