// Commits: a checked commit moves the room to its new epoch, admits the joiners it names,
// removes the members it leaves out, and reaches every one of them.
#include <set>
#include <vector>

#include "proto/roster.h"
#include "server/commit_rules.h"
#include "server/engine_impl.h"

namespace mirantel {

namespace {

// Both keys must match within one entry. A joiner listed with its signing key but another noise
// key stays pending.
bool roster_names(const std::vector<RosterEntry>& roster, const PendingJoin& join) {
    for (const RosterEntry& e : roster) {
        if (e.signing_key == join.signing_key && e.noise_key == join.noise_key) return true;
    }
    return false;
}

// Compares signing keys only, since that is all room->members keeps for each cid.
bool roster_has_key(const std::vector<RosterEntry>& roster, const crypto::Key32& key) {
    for (const RosterEntry& e : roster) {
        if (e.signing_key == key) return true;
    }
    return false;
}

}  // namespace

void Engine::Impl::on_commit(Session& s, const Commit& c, std::int64_t now, std::vector<OutgoingPacket>& out) {
    const auto it = rooms.find(c.room_id);
    // An unknown room goes to check_commit as null. The epoch_conflict and accept cases
    // dereference the pointer, so that function must return neither for null.
    Room* room = it == rooms.end() ? nullptr : &it->second;
    const CommitCheck check = check_commit(room, s.cid, c, now);
    switch (check.verdict) {
    case CommitVerdict::reject:
        ++counters.rejected_packets;
        return;
    case CommitVerdict::epoch_conflict:
        send_control(s, EpochConflictNotice{c.room_id, room->epoch}, out);
        return;
    case CommitVerdict::ignore:
        return;
    case CommitVerdict::accept:
        break;
    }

    room->epoch = c.epoch;
    room->last_commit_at = now;
    // Only the sender's own nomination ends here; one that names another member stays.
    if (room->pending_committer && room->pending_committer->cid == s.cid) room->pending_committer.reset();
    room->roster = c.roster;
    room->revoked = std::set<crypto::Key32>(c.revoked.begin(), c.revoked.end());
    room->transcript = transcript_hash(c.prev_transcript, c.epoch, check.roster_hash, c.commit_key);

    std::vector<std::uint32_t> refused;
    // Revoked joiners go before the admission pass below, so a commit that lists a key both as
    // revoked and in its roster does not admit it.
    std::erase_if(room->pending_joins, [&](const auto& kv) {
        if (!room->revoked.contains(kv.second.signing_key)) return false;
        refused.push_back(kv.first);
        return true;
    });
    for (const std::uint32_t cid : refused) clear_room_id(cid, room->room_id);

    std::vector<std::uint32_t> recipients;
    // Admits each signing key once: a second pending join with the same key finds it here and
    // stays pending.
    std::set<crypto::Key32> member_keys;
    for (const auto& [cid, key] : room->members) {
        recipients.push_back(cid);
        member_keys.insert(key);
    }
    std::erase_if(room->pending_joins, [&](const auto& kv) {
        const PendingJoin& join = kv.second;
        if (!roster_names(c.roster, join) || member_keys.contains(join.signing_key)) return false;
        room->committer_attempts.erase(kv.first);
        room->members[kv.first] = join.signing_key;
        member_keys.insert(join.signing_key);
        recipients.push_back(kv.first);
        return true;
    });

    std::vector<FloorOutcome> floor_changes;
    std::vector<std::uint32_t> removed;
    // Cids are gathered first because erasing inside this loop would invalidate its iterator. With
    // members 1, 2, 3, a pending 4 and a roster naming 1, 3 and 4, all four receive the commit and
    // 2 is removed.
    for (const auto& [cid, key] : room->members) {
        if (!roster_has_key(c.roster, key)) removed.push_back(cid);
    }
    for (const std::uint32_t cid : removed) {
        room->members.erase(cid);
        floor_changes.push_back(release_floor(room->floor, cid, now));
        clear_room_id(cid, room->room_id);
    }

    // The commit goes out before the floor messages it causes. Removed members are still among the
    // recipients, but turn announcements go only to those who remain.
    send_to(recipients, c, out);
    for (const FloorOutcome& change : floor_changes) broadcast_floor(*room, change, EndReason::left, out);
}

}  // namespace mirantel
