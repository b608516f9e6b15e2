#include "server/floor.h"

#include <algorithm>
#include <limits>

#include "platform/time_math.h"
#include "proto/wire.h"

namespace mirantel {

namespace {

using Cooldowns = std::map<crypto::Key32, std::int64_t>;

// Whether `id` is cooling down at `now`; an entry that ran out is removed on the way.
bool cooling(Cooldowns& map, const crypto::Key32& id, std::int64_t now) {
    const auto it = map.find(id);
    if (it == map.end()) return false;
    // The expiry time itself no longer counts as cooling, which matches the `<= now` clean-up in
    // floor_tick.
    if (it->second > now) return true;
    map.erase(it);
    return false;
}

// Never shortens a running cool-down: with 30 s on record, a new end at 12 s leaves 30 s in place.
void cool_until(Cooldowns& map, const crypto::Key32& id, std::int64_t until) {
    auto [it, inserted] = map.try_emplace(id, until);
    if (!inserted) it->second = std::max(it->second, until);
}

// With the default limit of 60 s a priority turn gets 20 s; with a limit of 10 s both kinds get 10
// s.
std::int64_t talk_time(const FloorState& floor, bool priority) noexcept {
    return priority ? std::min(floor.talk_limit, priority_talk_cap_us) : floor.talk_limit;
}

// The talk time is passed in because a holder that asks again is told what remains, not max_talk.
FloorGrant current_grant(const FloorState& floor, std::int64_t talk) noexcept {
    return FloorGrant{floor.holder_cid, floor.holder_floor_seq, talk};
}

// The grant as a priority grant, from now on (same floor_seq).
void make_priority(FloorState& floor, std::int64_t now) {
    floor.state = FloorMode::held_priority;
    floor.granted_at = floor.last_voice_at = now;
    floor.max_talk = talk_time(floor, true);
    cool_until(floor.priority_cooldowns, floor.holder_speaker_id, add_us(now, priority_cooldown_us));
}

// Overwrites the holder without reporting an end, so a caller that wants a FloorEnd must run
// end_turn first. The limit is read here, once, and a later change of talk_limit leaves the
// running turn alone.
FloorGrant grant(FloorState& floor, std::uint32_t cid, const crypto::Key32& speaker_id, bool priority,
                 std::int64_t now) {
    floor.state = FloorMode::held;
    floor.holder_cid = cid;
    floor.holder_speaker_id = speaker_id;
    floor.holder_floor_seq = floor.take_seq();
    floor.granted_at = floor.last_voice_at = now;
    floor.max_talk = talk_time(floor, false);
    if (priority) make_priority(floor, now);
    return current_grant(floor, floor.max_talk);
}

void end_turn(FloorState& floor, FloorEndKind kind, FloorOutcome& outcome) {
    // Built before holder_cid is cleared. The end takes its own number: grant 5, end 6, next grant
    // 7.
    outcome.end = FloorEnd{kind, floor.holder_cid, floor.take_seq()};
    floor.state = FloorMode::idle;
    floor.holder_cid = 0;
}

void expire_queue(FloorState& floor, std::int64_t now, FloorOutcome& outcome) {
    std::erase_if(floor.queue, [&](const QueueEntry& e) {
        if (elapsed_us(now, e.enqueued_at) < queue_max_wait_us) return false;
        outcome.dropped.push_back(e.cid);
        outcome.queue_changed = true;
        return true;
    });
}

// Entries removed here are not listed in `dropped`; only queue_changed shows that they went.
void remove_entries(FloorState& floor, std::uint32_t cid, FloorOutcome& outcome) {
    if (std::erase_if(floor.queue, [cid](const QueueEntry& e) { return e.cid == cid; }) != 0) {
        outcome.queue_changed = true;
    }
}

// Adds what a later step did to what earlier steps did; at most one of them ends or grants.
void merge(FloorOutcome& into, FloorOutcome&& from) {
    into.dropped.insert(into.dropped.end(), from.dropped.begin(), from.dropped.end());
    if (from.end) into.end = from.end;
    if (from.grant) into.grant = from.grant;
    into.queue_changed = into.queue_changed || from.queue_changed;
}

// Ordinary entries go to the end, priority entries right after the last priority entry.
std::uint16_t enqueue(FloorState& floor, QueueEntry entry) {
    auto at = floor.queue.end();
    if (entry.priority != 0) {
        // The reverse search stops at the last priority entry and base() points just behind it.
        // With P, P, O waiting, a new P goes in before O at position 3; with no priority entry,
        // base() is the beginning and the position is 1.
        at = std::find_if(floor.queue.rbegin(), floor.queue.rend(), [](const QueueEntry& e) {
                 return e.priority != 0;
             }).base();
    }
    // Inserting may move the storage, so the position is counted from the iterator that insert
    // returns.
    at = floor.queue.insert(at, entry);
    return static_cast<std::uint16_t>(at - floor.queue.begin() + 1);
}

// Step 4.4 of a request: the requester waits.
void wait_in_queue(FloorState& floor, std::uint32_t cid, const crypto::Key32& speaker_id, bool priority,
                   std::int64_t now, FloorAnswer& answer) {
    FloorOutcome& outcome = answer.outcome;
    expire_queue(floor, now, outcome);
    // Matching on either the cid or the speaker id keeps one member from holding two places.
    const auto found = std::find_if(floor.queue.begin(), floor.queue.end(), [&](const QueueEntry& e) {
        return e.cid == cid || e.speaker_id == speaker_id;
    });
    if (found == floor.queue.end()) {
        if (floor.queue.size() >= floor_queue_capacity) {
            // Priority entries stand ahead of ordinary ones, so a priority entry at the back means
            // that all 16 are priority and nobody can be pushed out. Otherwise the last ordinary
            // entry makes way.
            if (!priority || floor.queue.back().priority != 0) {
                answer.result = FloorResult::queue_full;
                return;
            }
            outcome.dropped.push_back(floor.queue.back().cid);
            floor.queue.pop_back();
        }
        answer.position = enqueue(floor, QueueEntry{speaker_id, now, cid, static_cast<std::uint8_t>(priority)});
        outcome.queue_changed = true;
    } else if (!priority || found->priority != 0) {
        // Asking again keeps the place and restarts the 15 s wait. An ordinary request does not
        // downgrade a priority entry.
        found->cid = cid;
        found->enqueued_at = now;
        answer.position = static_cast<std::uint16_t>(found - floor.queue.begin() + 1);
    } else {
        // Copied first, because erase invalidates `found`. The upgraded entry then lines up behind
        // the other priority entries.
        QueueEntry upgraded = *found;
        floor.queue.erase(found);
        upgraded.cid = cid;
        upgraded.enqueued_at = now;
        upgraded.priority = 1;
        answer.position = enqueue(floor, upgraded);
        outcome.queue_changed = true;
    }
    answer.result = FloorResult::queued;
}

// Step 5 of a request: the holder asks again.
void holder_asks_again(FloorState& floor, bool priority, std::int64_t now, FloorAnswer& answer) {
    if (!priority || floor.state == FloorMode::held_priority) {
        const std::int64_t remaining = std::clamp(floor.max_talk - elapsed_us(now, floor.granted_at), std::int64_t{0},
                                                  floor.max_talk);
        answer.result = FloorResult::granted;
        answer.grant = current_grant(floor, remaining);
        return;
    }
    if (cooling(floor.priority_cooldowns, floor.holder_speaker_id, now)) {
        answer.result = FloorResult::cooldown;
        return;
    }
    make_priority(floor, now);
    answer.result = FloorResult::granted;
    answer.grant = current_grant(floor, floor.max_talk);
}

void rekey(Cooldowns& map, const crypto::Key32& from, const crypto::Key32& to) {
    const auto it = map.find(from);
    if (it == map.end()) return;
    const std::int64_t until = it->second;
    map.erase(it);
    cool_until(map, to, until);
}

}  // namespace

std::uint64_t FloorState::take_seq() noexcept {
    const std::uint64_t seq = next_seq;
    next_seq = next_seq == std::numeric_limits<std::uint64_t>::max() ? 1 : next_seq + 1;
    return seq;
}

FloorOutcome floor_tick(FloorState& floor, std::int64_t now) {
    FloorOutcome outcome;
    expire_queue(floor, now, outcome);
    std::erase_if(floor.cooldowns, [now](const auto& c) { return c.second <= now; });
    std::erase_if(floor.priority_cooldowns, [now](const auto& c) { return c.second <= now; });
    if (!floor.held()) return outcome;
    if (elapsed_us(now, floor.granted_at) >= floor.max_talk) {
        cool_until(floor.cooldowns, floor.holder_speaker_id, add_us(now, talk_time_cooldown_us));
        end_turn(floor, FloorEndKind::talk_time, outcome);
    } else if (elapsed_us(now, floor.last_voice_at) >= silence_limit_us) {
        end_turn(floor, FloorEndKind::silent, outcome);
    } else {
        return outcome;
    }
    grant_next(floor, now, outcome);
    return outcome;
}

std::optional<std::int64_t> floor_next_deadline(const FloorState& floor) noexcept {
    std::optional<std::int64_t> earliest;
    const auto consider = [&](std::int64_t at) { earliest = earliest ? std::min(*earliest, at) : at; };
    for (const QueueEntry& e : floor.queue) consider(add_us(e.enqueued_at, queue_max_wait_us));
    if (floor.held()) {
        consider(add_us(floor.granted_at, floor.max_talk));
        consider(add_us(floor.last_voice_at, silence_limit_us));
    }
    return earliest;
}

void grant_next(FloorState& floor, std::int64_t now, FloorOutcome& outcome) {
    if (floor.held()) return;
    expire_queue(floor, now, outcome);
    while (!floor.queue.empty()) {
        // Copied because the entry is erased before it is used. Each round removes one entry, so
        // the loop ends.
        const QueueEntry next = floor.queue.front();
        floor.queue.erase(floor.queue.begin());
        outcome.queue_changed = true;
        // Each kind is checked against its own map, so a priority entry is served even while its
        // speaker cools down for ordinary requests.
        Cooldowns& map = next.priority != 0 ? floor.priority_cooldowns : floor.cooldowns;
        if (cooling(map, next.speaker_id, now)) {
            outcome.dropped.push_back(next.cid);
            continue;
        }
        outcome.grant = grant(floor, next.cid, next.speaker_id, next.priority != 0, now);
        return;
    }
}

FloorOutcome release_floor(FloorState& floor, std::uint32_t cid, std::int64_t now) {
    FloorOutcome outcome;
    // Done before the timers run, or they could hand the floor to the very member that is giving
    // it up.
    remove_entries(floor, cid, outcome);
    merge(outcome, floor_tick(floor, now));
    // If the timers ended a turn on the way, that end stands and no second one is reported.
    if (!outcome.end && floor.held_by(cid)) {
        end_turn(floor, FloorEndKind::released, outcome);
        grant_next(floor, now, outcome);
    }
    return outcome;
}

FloorAnswer request_floor(FloorState& floor, std::uint32_t cid, const crypto::Key32& speaker_id, bool priority,
                          std::int64_t now) {
    FloorAnswer answer;
    FloorOutcome& outcome = answer.outcome;
    // Checked before the timers, so that they cannot serve this member's waiting entry first. The
    // holder is left to holder_asks_again.
    if (priority && !floor.held_by(cid) && cooling(floor.priority_cooldowns, speaker_id, now)) {
        remove_entries(floor, cid, outcome);
        merge(outcome, floor_tick(floor, now));
        answer.result = FloorResult::cooldown;
        return answer;
    }

    merge(outcome, floor_tick(floor, now));
    // The timers may have just served the requester's own queue entry. A priority request then
    // turns that ordinary grant into a priority one.
    if (outcome.grant && outcome.grant->holder_cid == cid) {
        if (priority && floor.state == FloorMode::held) make_priority(floor, now);
        answer.result = FloorResult::granted;
        answer.grant = current_grant(floor, floor.max_talk);
        return answer;
    }
    if (floor.held_by(cid)) {
        holder_asks_again(floor, priority, now, answer);
        return answer;
    }

    if (cooling(priority ? floor.priority_cooldowns : floor.cooldowns, speaker_id, now)) {
        // A refused request also costs the member its place in the queue.
        remove_entries(floor, cid, outcome);
        answer.result = FloorResult::cooldown;
        return answer;
    }
    if (!floor.held()) {
        remove_entries(floor, cid, outcome);
        answer.result = FloorResult::granted;
        answer.grant = grant(floor, cid, speaker_id, priority, now);
        return answer;
    }
    // Only an ordinary turn can be cut short; during a priority turn the request falls through to
    // the queue. The speaker cut off gets neither a cool-down nor a place in the queue.
    if (priority && floor.state == FloorMode::held) {
        // Pre-emption: the ordinary speaker is cut off without a FloorEnded (the FloorGranted
        // tells it), and everybody waiting starts a fresh 15 s.
        remove_entries(floor, cid, outcome);
        for (QueueEntry& e : floor.queue) e.enqueued_at = now;
        answer.result = FloorResult::granted;
        answer.grant = grant(floor, cid, speaker_id, true, now);
        return answer;
    }
    wait_in_queue(floor, cid, speaker_id, priority, now, answer);
    return answer;
}

bool accept_voice(FloorState& floor, std::uint32_t cid, std::int64_t now) noexcept {
    if (!floor.held_by(cid)) return false;
    if (elapsed_us(now, floor.granted_at) >= floor.max_talk || elapsed_us(now, floor.last_voice_at) >= silence_limit_us) {
        return false;
    }
    floor.last_voice_at = std::max(floor.last_voice_at, now);
    return true;
}

crypto::Key32 cid_speaker_id(std::uint32_t cid) noexcept {
    crypto::Key32 id{};
    store_be32(id.data(), cid);
    return id;
}

void replace_floor_cid(FloorState& floor, std::uint32_t old_cid, std::uint32_t new_cid) {
    const crypto::Key32 old_id = cid_speaker_id(old_cid);
    const crypto::Key32 new_id = cid_speaker_id(new_cid);
    if (floor.held_by(old_cid)) floor.holder_cid = new_cid;
    // Compared by value, since only an id formed from the old cid may change; another kind of id
    // stays.
    if (floor.holder_speaker_id == old_id) floor.holder_speaker_id = new_id;
    for (QueueEntry& e : floor.queue) {
        if (e.cid == old_cid) e.cid = new_cid;
        if (e.speaker_id == old_id) e.speaker_id = new_id;
    }
    rekey(floor.cooldowns, old_id, new_id);
    rekey(floor.priority_cooldowns, old_id, new_id);
}

}  // namespace mirantel
