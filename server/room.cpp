// The rules of one room. Each returns what it did; the room table tells the sessions.
#include "server/room.h"

#include <algorithm>
#include <tuple>

#include "platform/time_math.h"
#include "proto/roster.h"

namespace mirantel {

namespace {

bool roster_names(const std::vector<RosterEntry>& roster, const PendingJoin& join) {
    for (const RosterEntry& e : roster) {
        // Both keys must match in the same entry; a known signing key with another Noise key does
        // not admit the joiner.
        if (e.signing_key == join.signing_key && e.noise_key == join.noise_key) return true;
    }
    return false;
}

bool roster_has_key(const std::vector<RosterEntry>& roster, const crypto::Key32& key) {
    for (const RosterEntry& e : roster) {
        if (e.signing_key == key) return true;
    }
    return false;
}

// Members that may be asked to commit for `requester`: admins of the current roster first,
// then other roster members, then members the roster does not name; by roster id, then cid.
std::vector<std::uint32_t> committer_candidates(const Room& room, std::uint32_t requester) {
    // Tuples sort field by field: an admin with roster id 7 gives (0, 7, cid) and precedes a plain
    // member with id 2, (1, 2, cid); members not in the roster share (2, 0xFFFF) and fall back to
    // cid order.
    std::vector<std::tuple<int, std::uint16_t, std::uint32_t>> ranked;
    for (const auto& [cid, key] : room.members) {
        if (cid == requester) continue;
        int rank = 2;
        std::uint16_t roster_id = 0xFFFF;
        if (room.roster) {
            for (const RosterEntry& e : *room.roster) {
                if (e.signing_key != key) continue;
                rank = e.admin == 1 ? 0 : 1;
                roster_id = e.roster_id;
                break;
            }
        }
        ranked.emplace_back(rank, roster_id, cid);
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::uint32_t> cids;
    cids.reserve(ranked.size());
    for (const auto& r : ranked) cids.push_back(std::get<2>(r));
    return cids;
}

}  // namespace

MemberState Room::member_state(std::uint32_t cid, const Session* session, std::int64_t now) const {
    if (members.contains(cid)) {
        // A member is a zombie only when the probe series has run its full time and nothing
        // arrived after the first probe. Without a session there is no evidence of silence, so it
        // stays a plain member.
        const bool silent = session != nullptr && session->probe_pending &&
                            elapsed_us(now, session->first_probe_at) >= probe_series_us &&
                            session->last_rx <= session->first_probe_at;
        return silent ? MemberState::zombie : MemberState::member;
    }
    return pending_joins.contains(cid) ? MemberState::pending : MemberState::none;
}

JoinStep Room::join(std::uint32_t cid, const JoinRequest& request, std::size_t same_ip_pending, std::int64_t now) {
    const auto pending = pending_joins.find(cid);
    const bool was_member = members.contains(cid);
    // The limits apply to newcomers only: a member or a joiner already waiting may ask again in a
    // full room. A refusal changes nothing.
    if (!was_member && pending == pending_joins.end() &&
        (members.size() >= max_room_members || pending_joins.size() >= max_pending_joins ||
         same_ip_pending >= pending_per_network)) {
        return JoinStep::refused_full;
    }
    // Nobody is there to commit for the first joiner, so it becomes a member at once and its
    // request sets the link mode.
    if (members.empty()) {
        members[cid] = request.signing_key;
        pending_joins.erase(cid);
        link_mode = request.link_mode;
        return JoinStep::founded;
    }
    if (!was_member) {
        // Asking again keeps the first request's time and the record of its turns.
        PendingJoin& waiting = pending != pending_joins.end() ? pending->second : pending_joins[cid];
        // The iterator was looked up before the insertion, so it still tells a new joiner from one
        // asking again. The keys below are overwritten either way: the latest request counts.
        if (pending == pending_joins.end()) waiting.first_request_at = now;
        waiting.signing_key = request.signing_key;
        waiting.noise_key = request.noise_key;
        return JoinStep::waiting;
    }
    if (members.size() == 1) {
        // A lone member joining again starts the room's history over.
        epoch = 0;
        transcript.reset();
        roster.reset();
        revoked.clear();
        link_mode = request.link_mode;
    }
    return JoinStep::rejoined;
}

Departure Room::leave(std::uint32_t cid, std::int64_t now) {
    Departure departure;
    departure.was_member = members.erase(cid) > 0;
    // Erased before the remaining joiners are listed, so the leaver does not show up in dropped.
    // Its committer record stays until it expires, so leaving and asking again does not restart
    // the rotation.
    pending_joins.erase(cid);
    expire_committer_records(now);
    departure.floor = release_floor(floor, cid, now);
    // With the last member gone nobody could commit the waiting joiners in, so they are dropped
    // and reported to the caller.
    if (members.empty()) {
        for (const auto& [joiner, join] : pending_joins) departure.dropped.push_back(joiner);
        pending_joins.clear();
    }
    return departure;
}

void AcceptedCommits::remember(const crypto::Digest32& digest, const crypto::Signature& sig) noexcept {
    // A ring: once full, each new entry overwrites the oldest. With a capacity of 3, the fourth
    // commit goes to slot 0 and the count stays 3.
    entries_[next_] = {digest, sig};
    next_ = (next_ + 1) % capacity;
    count_ = std::min(count_ + 1, capacity);
}

bool AcceptedCommits::contains(const crypto::Digest32& digest, const crypto::Signature& sig) const noexcept {
    // Until the ring is full, the entries written are exactly the first count_ slots, so an unused
    // slot is not compared.
    return std::any_of(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count_),
                       [&](const Entry& e) { return e.digest == digest && e.sig == sig; });
}

bool AcceptedCommits::signed_with(const crypto::Signature& sig) const noexcept {
    return std::any_of(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count_),
                       [&](const Entry& e) { return e.sig == sig; });
}

// Applies the commit without testing its epoch, signature or roster, so the caller must have done
// that. The order matters: revoked joiners are refused, named joiners admitted, and only then
// members missing from the roster removed.
CommitApplied Room::apply_commit(std::uint32_t committer, const Commit& c, const crypto::Digest32& roster_hash,
                                 std::int64_t now) {
    CommitApplied applied;
    epoch = c.epoch;
    last_commit_at = now;
    // A commit from another member leaves the chosen committer's record in place.
    if (pending_committer && pending_committer->cid == committer) pending_committer.reset();
    roster = c.roster;
    revoked = std::set<crypto::Key32>(c.revoked.begin(), c.revoked.end());
    transcript = transcript_hash(c.prev_transcript, c.epoch, roster_hash, c.commit_key);
    accepted_commits.remember(commit_digest(c, roster_hash), c.commit_sig);

    // Runs before admission, so a joiner that is both revoked and named in the roster is refused.
    std::erase_if(pending_joins, [&](const auto& kv) {
        if (!revoked.contains(kv.second.signing_key)) return false;
        applied.refused.push_back(kv.first);
        return true;
    });

    std::set<crypto::Key32> member_keys;
    for (const auto& [cid, key] : members) {
        // Collected before the removals below, so members this commit removes are still among its
        // recipients.
        applied.recipients.push_back(cid);
        member_keys.insert(key);
    }
    std::erase_if(pending_joins, [&](const auto& kv) {
        const PendingJoin& join = kv.second;
        // One signing key becomes a member only once: if joiners 7 and 9 wait with the same keys,
        // the first one visited is admitted and the other keeps waiting.
        if (!roster_names(c.roster, join) || member_keys.contains(join.signing_key)) return false;
        // Admission ends the rotation; a later request under this cid starts again at the first
        // candidate.
        committer_attempts.erase(kv.first);
        members[kv.first] = join.signing_key;
        member_keys.insert(join.signing_key);
        applied.recipients.push_back(kv.first);
        return true;
    });

    for (const auto& [cid, key] : members) {
        if (!roster_has_key(c.roster, key)) applied.removed.push_back(cid);
    }
    // Erasing inside the loop above would invalidate its iterator, so the cids are gathered first.
    for (const std::uint32_t cid : applied.removed) {
        members.erase(cid);
        applied.floor_changes.push_back(release_floor(floor, cid, now));
    }
    return applied;
}

std::optional<std::uint32_t> Room::choose_committer(std::uint32_t requester, std::int64_t now) {
    const std::vector<std::uint32_t> candidates = committer_candidates(*this, requester);
    if (candidates.empty()) return std::nullopt;
    // A request that comes too early does not touch the record, so asking repeatedly does not
    // prolong the wait.
    if (const auto it = committer_attempts.find(requester);
        it != committer_attempts.end() && elapsed_us(now, it->second.last_request_at) < committer_rotation_us) {
        return std::nullopt;
    }
    // Done before the lookup below, so a requester whose record has expired starts over at attempt
    // 0.
    expire_committer_records(now);
    // Keeps the table bounded: the record with the oldest request makes room, and its requester
    // loses its place in the rotation.
    if (committer_attempts.size() >= max_committer_records) {
        const auto oldest = std::min_element(committer_attempts.begin(), committer_attempts.end(),
                                             [](const auto& a, const auto& b) {
                                                 return a.second.last_request_at < b.second.last_request_at;
                                             });
        committer_attempts.erase(oldest);
    }
    CommitterAttempt& attempt = committer_attempts[requester];
    const std::uint32_t k = attempt.attempts;
    attempt = {now, k + 1};
    // Each further attempt moves on by one, so a silent committer does not block the joiner: with
    // candidates 5, 8 and 3, attempts 0 to 3 pick 5, 8, 3 and 5 again.
    const std::uint32_t committer = candidates[k % candidates.size()];
    pending_committer = PendingCommitter{committer, now};
    return committer;
}

// A token bucket counted in millionths of a forward, so that each microsecond earns per_second
// units without fractions. At 4 per second the bucket holds 4,000,000, a forward costs 1,000,000,
// and 250,000 us earn exactly one.
bool ForwardAllowance::take(std::int64_t now) noexcept {
    if (per_second == 0) return true;
    constexpr std::int64_t one = 1'000'000;
    const auto full = static_cast<std::int64_t>(per_second) * one;
    // Negative credit marks a bucket not used yet; it starts full.
    if (credit < 0) {
        credit = full;
    } else {
        // Whole seconds' worth at most, so the product cannot overflow.
        const std::int64_t elapsed = std::min<std::int64_t>(elapsed_us(now, updated_at), one);
        credit = std::min(full, credit + elapsed * static_cast<std::int64_t>(per_second));
    }
    // Moved on even when the take is refused: the time up to now is already in the credit and must
    // not be counted twice.
    updated_at = now;
    if (credit < one) return false;
    credit -= one;
    return true;
}

// Asks whether choose_committer would pick someone now, without recording an attempt. The first
// test covers the cases in which its candidate list would be empty.
bool Room::committer_due(std::uint32_t requester, std::int64_t now) const {
    if (members.empty() || (members.size() == 1 && members.contains(requester))) return false;
    const auto it = committer_attempts.find(requester);
    return it == committer_attempts.end() || elapsed_us(now, it->second.last_request_at) >= committer_rotation_us;
}

std::size_t Room::waiting_from(const IpAddress& network, std::int64_t now) const {
    std::size_t n = 0;
    for (const auto& [cid, join] : pending_joins) {
        // Joins past their lifetime no longer count, even before a sweep has removed them.
        if (join.network == network && elapsed_us(now, join.first_request_at) < pending_join_lifetime_us) ++n;
    }
    return n;
}

std::optional<std::uint32_t> Room::replaceable(std::size_t network_waiting, std::int64_t now) const {
    std::optional<std::uint32_t> chosen;
    std::size_t chosen_count = 0;
    std::int64_t chosen_forwarded = 0;
    for (const auto& [cid, join] : pending_joins) {
        // A joiner that was not forwarded yet, or whose turn is still running, may not be
        // displaced.
        if (!join.forwarded_at || elapsed_us(now, *join.forwarded_at) < waiting_turn_us) continue;
        const std::size_t count = waiting_from(join.network, now);
        // Strictly more, so networks with equal counts cannot push each other out in turn. If the
        // newcomer's network has 1 waiting and others have 2 and 3, the one with 3 gives up a
        // place, the joiner forwarded longest ago first.
        if (count <= network_waiting) continue;
        if (!chosen || count > chosen_count || (count == chosen_count && *join.forwarded_at < chosen_forwarded)) {
            chosen = cid;
            chosen_count = count;
            chosen_forwarded = *join.forwarded_at;
        }
    }
    return chosen;
}

std::optional<std::uint32_t> Room::next_owed() const {
    // Latest forward per network: a few waiting joiners at most, so a plain scan.
    const auto last_forward = [&](const IpAddress& network) {
        std::optional<std::int64_t> latest;
        for (const auto& [cid, join] : pending_joins) {
            if (join.network == network && join.forwarded_at && (!latest || *join.forwarded_at > *latest)) {
                latest = join.forwarded_at;
            }
        }
        return latest;
    };
    std::optional<std::uint32_t> chosen;
    std::tuple<bool, std::int64_t, std::int64_t> chosen_rank{};
    for (const auto& [cid, join] : pending_joins) {
        if (!join.owed) continue;
        const auto forwarded = last_forward(join.network);
        // False sorts before true, so networks without a forward go first, then the one whose
        // latest forward is oldest, then the earliest request. If A was last served at 10, B at 5
        // and C not at all, the order is C, B, A. The 0 is only a filler, since the flag already
        // separates the cases.
        const std::tuple<bool, std::int64_t, std::int64_t> rank{forwarded.has_value(), forwarded.value_or(0),
                                                                join.first_request_at};
        if (!chosen || rank < chosen_rank) {   // the map's order breaks ties by cid
            chosen = cid;
            chosen_rank = rank;
        }
    }
    return chosen;
}

std::vector<std::uint32_t> Room::expire_pending_joins(std::int64_t now) {
    std::vector<std::uint32_t> expired;
    std::erase_if(pending_joins, [&](const auto& kv) {
        if (elapsed_us(now, kv.second.first_request_at) < pending_join_lifetime_us) return false;
        expired.push_back(kv.first);
        return true;
    });
    return expired;
}

void Room::expire_committer_records(std::int64_t now) {
    std::erase_if(committer_attempts, [now](const auto& kv) {
        return elapsed_us(now, kv.second.last_request_at) >= committer_record_lifetime_us;
    });
}

std::vector<std::uint32_t> Room::sweep(std::int64_t now) {
    // Only the expired joiners are returned; old committer records vanish without notice.
    std::vector<std::uint32_t> expired = expire_pending_joins(now);
    expire_committer_records(now);
    return expired;
}

bool Room::hand_over(std::uint32_t from, std::uint32_t to) {
    const auto member = members.find(from);
    if (member == members.end()) return false;
    // Copied because the erase invalidates the iterator. Erasing before inserting also keeps the
    // member when both cids are the same.
    const crypto::Key32 key = member->second;
    members.erase(member);
    members[to] = key;
    replace_floor_cid(floor, from, to);
    if (pending_committer && pending_committer->cid == from) pending_committer->cid = to;
    return true;
}

RoomState Room::state(std::size_t member_count) const {
    RoomState s;
    s.room_id = room_id;
    s.link_mode = link_mode;
    s.epoch = epoch;
    // The count comes from the caller, not from members.size(), and must fit 16 bits.
    s.member_count = static_cast<std::uint16_t>(member_count);
    s.room_nonce = room_nonce;
    s.holder_present = floor.held();
    // Zero when nobody holds the floor, so values left from an earlier holder are not sent out.
    s.holder_cid = s.holder_present ? floor.holder_cid : 0;
    s.floor_seq = s.holder_present ? floor.holder_floor_seq : 0;
    return s;
}

std::vector<std::uint32_t> Room::member_cids() const {
    std::vector<std::uint32_t> cids;
    cids.reserve(members.size());
    for (const auto& [cid, key] : members) cids.push_back(cid);
    return cids;
}

}  // namespace mirantel
