// The room table: which room a message is about, what the room decided, and whom to tell.
#include "server/rooms.h"

#include <algorithm>

#include "platform/time_math.h"
#include "proto/roster.h"
#include "proto/wire.h"
#include "server/commit_rules.h"
#include "server/limit_key.h"
#include "server/voice_relay.h"

namespace mirantel {

namespace {

// A session that is let go from a room forgets it (unless it has moved on to another).
void clear_room_id(SessionTable& sessions, std::uint32_t cid, const RoomId& room_id) {
    if (Session* s = sessions.find(cid); s != nullptr && s->room_id == room_id) s->room_id.reset();
}

// A release ends with the reason its caller gives; the timers name their own.
EndReason end_reason(const FloorEnd& end, EndReason released_as) {
    switch (end.kind) {
    case FloorEndKind::talk_time: return EndReason::talk_time;
    case FloorEndKind::silent: return EndReason::silent;
    case FloorEndKind::released: break;
    }
    return released_as;
}

FloorGranted granted(const Room& room, const FloorGrant& grant) {
    return FloorGranted{room.room_id, grant.holder_cid, grant.floor_seq,
                        static_cast<std::uint32_t>(grant.talk_time / 1000)};
}

// FloorEnded and FloorGranted of a floor operation to `members`.
void announce_turn(const Room& room, const std::vector<std::uint32_t>& members, const FloorOutcome& outcome,
                   EndReason released_as, Outbox& mail) {
    if (outcome.end) {
        mail.send(members, FloorEnded{room.room_id, outcome.end->floor_seq, end_reason(*outcome.end, released_as)});
    }
    if (outcome.grant) mail.send(members, granted(room, *outcome.grant));
}

// FloorDenied to dropped entries and, when the queue changed under a holder, FloorQueued to
// every waiting member; `told` (0: nobody) has just had its answer.
void tell_waiting(const Room& room, const FloorOutcome& outcome, std::uint32_t told, Outbox& mail) {
    const FloorState& floor = room.floor;
    const std::uint32_t holder = floor.held() ? floor.holder_cid : 0;
    const std::uint64_t seq = floor.held() ? floor.holder_floor_seq : 0;
    if (!outcome.dropped.empty()) {
        std::vector<std::uint32_t> denied;
        for (const std::uint32_t cid : outcome.dropped) {
            if (cid != told) denied.push_back(cid);
        }
        mail.send(std::move(denied), FloorDenied{room.room_id, holder, seq});
    }
    if (!outcome.queue_changed || !floor.held()) return;
    for (std::size_t i = 0; i < floor.queue.size(); ++i) {
        const std::uint32_t cid = floor.queue[i].cid;
        if (cid == told) continue;
        mail.send(cid, FloorQueued{room.room_id, holder, seq, static_cast<std::uint16_t>(i + 1)});
    }
}

// Everything a floor operation has to tell the room; a release ends with `reason`.
void tell_floor(const Room& room, const FloorOutcome& outcome, EndReason reason, Outbox& mail) {
    if (outcome.empty()) return;
    announce_turn(room, room.member_cids(), outcome, reason, mail);
    tell_waiting(room, outcome, 0, mail);
}

// What the sweep expires: waiting joiners and committer records. A room with neither has
// nothing it could do, and no request held back either (only waiting joiners are owed one).
bool sweep_has_work(const Room& room) noexcept {
    return !room.pending_joins.empty() || !room.committer_attempts.empty();
}

}  // namespace

Rooms::Rooms(const RoomTableLimits& limits, std::uint64_t seed)
    : rooms_(16, Key32Hash{seed ^ 0x9E3779B97F4A7C15ull}),
      created_by_(16, SeededIpHash{seed ^ 0xC2B2AE3D27D4EB4Full}),
      limits_(limits) {}

std::uint64_t Rooms::rooms_created_by(const IpAddress& ip) const {
    const auto it = created_by_.find(limit_key(ip));
    return it == created_by_.end() ? 0 : it->second;
}

void Rooms::erase(Map::iterator it) {
    floor_due_.erase(it->second);
    sweeping_.erase(it->second);
    const auto count = created_by_.find(it->second.creator);
    if (count != created_by_.end() && --count->second == 0) created_by_.erase(count);
    rooms_.erase(it);
}

Room* Rooms::find(const RoomId& room_id) noexcept {
    const auto it = rooms_.find(room_id);
    return it == rooms_.end() ? nullptr : &it->second;
}

const Room* Rooms::find(const RoomId& room_id) const noexcept {
    const auto it = rooms_.find(room_id);
    return it == rooms_.end() ? nullptr : &it->second;
}

void Rooms::probe_committer(Session& committer, std::int64_t now, SessionTable& sessions, Outbox& mail) const {
    if (committer.probe_pending ? elapsed_us(now, committer.last_probe_at) < probe_repeat_us
                                : elapsed_us(now, committer.last_rx) < committer_silence_us) {
        return;
    }
    if (!committer.probe_pending) {
        committer.first_probe_at = now;   // a running series keeps its start
        sessions.watch_probe_series(committer);
    }
    committer.probe_pending = true;
    committer.last_probe_at = now;
    mail.probe(committer.cid);
}

bool Rooms::proof_holds(Session& s, const JoinRequest& j) {
    // The proof's verdict depends on these fields and the session's key alone.
    const crypto::Digest32 digest = crypto::blake2s_256({j.room_id, j.signing_key, j.noise_key, j.join_key, j.join_sig});
    if (s.proved_join == digest) return true;
    ++counts_.proofs_checked;
    if (!check_join_request(j, s.static_key)) return false;
    s.proved_join = digest;
    return true;
}

bool Rooms::turns_away(const Room& room, const Session& s, std::int64_t now, const SessionTable& sessions) const {
    if (room.member_state(s.cid, &s, now) != MemberState::none) return false;
    for (const auto& [cid, key] : room.members) {
        if (room.member_state(cid, sessions.find(cid), now) == MemberState::zombie) return false;
    }
    if (room.members.size() >= max_room_members) return true;
    const IpAddress network = limit_key(s.peer.ip);
    const std::size_t same = room.waiting_from(network, now);
    if (same >= room.pending_per_network) return true;
    std::size_t waiting = 0;
    for (const auto& [cid, join] : room.pending_joins) {
        if (elapsed_us(now, join.first_request_at) < pending_join_lifetime_us) ++waiting;
    }
    if (waiting < max_pending_joins) return false;
    return !room.replaceable(same, now);
}

Outcome Rooms::join(Session& s, const JoinRequest& j, std::int64_t now, SessionTable& sessions,
                    const RandomSource& random, Outbox& mail) {
    // Cheap checks before the proof's signature, where they change nothing a client sees.
    if (const Room* room = find(j.room_id)) {
        if (room->revoked.contains(j.signing_key)) return Outcome::refused();
        if ((!s.room_id || *s.room_id == j.room_id) && turns_away(*room, s, now, sessions)) {
            ++counts_.refused;
            ++counts_.refused_early;
            return Outcome::accepted();   // a full room answers nothing
        }
    }
    if (!proof_holds(s, j)) return Outcome::refused();
    if (s.room_id && *s.room_id != j.room_id) leave(s.cid, *s.room_id, EndReason::left, now, sessions, mail);
    // Only a new room counts against the table's size and its creator's share of it; joining a
    // room that exists is never refused for either.
    const bool creates = !rooms_.contains(j.room_id);
    if (creates &&
        (rooms_.size() >= limits_.max_rooms || rooms_created_by(s.peer.ip) >= limits_.max_rooms_per_address)) {
        return Outcome::limited();
    }

    // Members that never answered a probe series are dropped; that may empty and delete the
    // room, so it is looked up afresh below.
    if (const Room* room = find(j.room_id)) {
        std::vector<std::uint32_t> zombies;
        for (const auto& [cid, key] : room->members) {
            if (room->member_state(cid, sessions.find(cid), now) == MemberState::zombie) zombies.push_back(cid);
        }
        for (const std::uint32_t cid : zombies) leave(cid, j.room_id, EndReason::left, now, sessions, mail);
    }

    auto it = rooms_.find(j.room_id);
    if (it == rooms_.end()) {
        Room fresh;
        fresh.room_id = j.room_id;
        fresh.creator = limit_key(s.peer.ip);
        fresh.pending_per_network = static_cast<std::size_t>(limits_.pending_joins_per_address);
        fresh.forwards.per_second = limits_.join_forwards_per_second;
        if (!random(fresh.room_nonce)) return Outcome::refused(ProtocolErrorKind::CryptoFailure, false);
        it = rooms_.emplace(j.room_id, std::move(fresh)).first;
        ++created_by_[it->second.creator];
    }
    Room& room = it->second;
    const std::vector<std::uint32_t> expired = room.expire_pending_joins(now);

    const IpAddress network = limit_key(s.peer.ip);
    std::size_t same_network = 0;
    if (room.member_state(s.cid, &s, now) == MemberState::none) {
        same_network = room.waiting_from(network, now);
        // A full room of waiting joiners makes place for a network with fewer of them.
        const auto replaced =
            same_network < room.pending_per_network && room.pending_joins.size() >= max_pending_joins
                ? room.replaceable(same_network, now)
                : std::nullopt;
        if (replaced) {
            room.pending_joins.erase(*replaced);
            clear_room_id(sessions, *replaced, room.room_id);
            ++counts_.replaced;
        }
    }
    const JoinStep step = room.join(s.cid, j, same_network, now);
    for (const std::uint32_t cid : expired) clear_room_id(sessions, cid, room.room_id);
    if (step == JoinStep::refused_full) {
        ++counts_.refused;
        return Outcome::accepted();   // a full room answers nothing
    }
    const RoomState state = room.state(room.members.size() + (step == JoinStep::waiting ? 1 : 0));
    const bool due = room.committer_due(s.cid, now);
    s.room_id = j.room_id;
    VoiceRelay::follow_mode(s, sessions, room.link_mode);
    mail.send(s.cid, state);

    JoinRequest forwarded = j;
    forwarded.link_mode = room.link_mode;
    if (step == JoinStep::waiting) {
        // A waiting joiner's request takes its turn behind those held back before it.
        PendingJoin& waiting = room.pending_joins.at(s.cid);
        waiting.network = network;
        if (due) waiting.owed = std::move(forwarded);
        forward_owed(room, now, sessions, mail);
        if (waiting.owed) ++counts_.held;
    } else if (due) {
        if (room.forwards.take(now)) {
            forward(room, s.cid, forwarded, now, sessions, mail);
        } else {
            ++counts_.held;   // a member asking again needs no commit; its request is let go
        }
    }
    watch_sweep(room);   // the join and its forwards are what add joiners and committer records
    return Outcome::accepted();
}

void Rooms::watch_sweep(Room& room) {
    if (sweep_has_work(room)) sweeping_.insert(room);
}

void Rooms::floor_moved(Room& room) {
    if (const auto at = floor_next_deadline(room.floor)) {
        floor_due_.set(room, *at);
    } else {
        floor_due_.erase(room);
    }
}

void Rooms::forward(Room& room, std::uint32_t requester, const JoinRequest& request, std::int64_t now,
                    SessionTable& sessions, Outbox& mail) const {
    const std::optional<std::uint32_t> committer = room.choose_committer(requester, now);
    if (Session* c = committer ? sessions.find(*committer) : nullptr) {
        mail.send(c->cid, request);
        probe_committer(*c, now, sessions, mail);
    }
}

void Rooms::forward_owed(Room& room, std::int64_t now, SessionTable& sessions, Outbox& mail) const {
    for (auto next = room.next_owed(); next; next = room.next_owed()) {
        if (!room.forwards.take(now)) return;
        PendingJoin& waiting = room.pending_joins.at(*next);
        const JoinRequest request = std::move(*waiting.owed);
        waiting.owed.reset();
        waiting.forwarded_at = now;
        forward(room, *next, request, now, sessions, mail);
    }
}

void Rooms::forward_held(std::int64_t now, SessionTable& sessions, Outbox& mail) {
    sweeping_.sweep([&](Room& room) {
        forward_owed(room, now, sessions, mail);
        return sweep_has_work(room);
    });
}

void Rooms::leave(std::uint32_t cid, RoomId room_id, EndReason reason, std::int64_t now, SessionTable& sessions,
                  Outbox& mail) {
    const auto it = rooms_.find(room_id);
    if (it == rooms_.end()) return;
    Room& room = it->second;
    const Departure departure = room.leave(cid, now);
    clear_room_id(sessions, cid, room_id);
    for (const std::uint32_t joiner : departure.dropped) clear_room_id(sessions, joiner, room_id);
    tell_floor(room, departure.floor, reason, mail);
    if (room.empty()) {
        erase(it);
        return;
    }
    floor_moved(room);
    if (departure.was_member) mail.send(room.member_cids(), room.state(room.members.size()));
}

Outcome Rooms::commit(Session& s, const Commit& c, std::int64_t now, SessionTable& sessions, Outbox& mail) {
    Room* room = find(c.room_id);
    const CommitCheck check = check_commit(room, s.cid, c, now);
    switch (check.verdict) {
    case CommitVerdict::reject: return Outcome::refused();
    case CommitVerdict::epoch_conflict:
        mail.send(s.cid, EpochConflictNotice{c.room_id, room->epoch});
        return Outcome::accepted();
    case CommitVerdict::ignore: return Outcome::accepted();
    case CommitVerdict::accept: break;
    }
    CommitApplied applied = room->apply_commit(s.cid, c, check.roster_hash, now);
    for (const std::uint32_t cid : applied.refused) clear_room_id(sessions, cid, room->room_id);
    for (const std::uint32_t cid : applied.removed) clear_room_id(sessions, cid, room->room_id);
    floor_moved(*room);
    mail.send(std::move(applied.recipients), c);
    for (const FloorOutcome& change : applied.floor_changes) tell_floor(*room, change, EndReason::left, mail);
    return Outcome::accepted();
}

Outcome Rooms::request_floor(const Session& s, const FloorRequest& request, std::int64_t now, Outbox& mail) {
    Room* const room = find(request.room_id);
    if (room == nullptr) return Outcome::accepted();
    const auto member = room->members.find(s.cid);
    if (member == room->members.end()) return Outcome::refused();
    const FloorAnswer answer = mirantel::request_floor(room->floor, s.cid, member->second, request.priority != 0, now);
    floor_moved(*room);
    const std::vector<std::uint32_t> members = room->member_cids();
    announce_turn(*room, members, answer.outcome, EndReason::released, mail);

    const FloorState& floor = room->floor;
    switch (answer.result) {
    case FloorResult::granted: mail.send(members, granted(*room, answer.grant)); break;
    case FloorResult::queued:
        mail.send(s.cid, FloorQueued{room->room_id, floor.holder_cid, floor.holder_floor_seq, answer.position});
        break;
    case FloorResult::queue_full:
        mail.send(s.cid, FloorDenied{room->room_id, floor.holder_cid, floor.holder_floor_seq});
        break;
    case FloorResult::cooldown: mail.send(s.cid, FloorDenied{room->room_id, s.cid, 0}); break;
    }
    // A requester that now holds the floor or has its place was just told so; an entry of its
    // own that expired on the way must not contradict that with a FloorDenied.
    const bool told = answer.result == FloorResult::granted || answer.result == FloorResult::queued;
    tell_waiting(*room, answer.outcome, told ? s.cid : 0, mail);
    return Outcome::accepted();
}

Outcome Rooms::release_floor(const Session& s, const FloorRelease& release, std::int64_t now, Outbox& mail) {
    Room* const room = find(release.room_id);
    if (room == nullptr) return Outcome::accepted();
    if (room->member_state(s.cid, &s, now) != MemberState::member) return Outcome::refused();
    tell_floor(*room, mirantel::release_floor(room->floor, s.cid, now), EndReason::released, mail);
    floor_moved(*room);
    return Outcome::accepted();
}

void Rooms::relay_profile(const Session& s, const ProfileUpdate& update, Outbox& mail) const {
    const Room* const room = find(update.room_id);
    if (room == nullptr || !room->members.contains(s.cid)) return;
    std::vector<std::uint32_t> others;
    for (const auto& [cid, key] : room->members) {
        if (cid != s.cid) others.push_back(cid);
    }
    mail.send(std::move(others), update);
}

bool Rooms::hand_over(Session& ghost, Session& heir, SessionTable& sessions) {
    if (!ghost.room_id || heir.room_id) return false;
    Room* const room = find(*ghost.room_id);
    if (room == nullptr || !room->hand_over(ghost.cid, heir.cid)) return false;
    heir.room_id = room->room_id;
    VoiceRelay::follow_mode(heir, sessions, room->link_mode);
    ghost.room_id.reset();
    return true;
}

void Rooms::sweep(std::int64_t now, SessionTable& sessions) {
    std::vector<std::pair<std::uint32_t, RoomId>> expired;
    sweeping_.sweep([&](Room& room) {
        for (const std::uint32_t cid : room.sweep(now)) expired.emplace_back(cid, room.room_id);
        return sweep_has_work(room);
    });
    for (const auto& [cid, id] : expired) clear_room_id(sessions, cid, id);
}

std::vector<std::pair<RoomId, FloorOutcome>> Rooms::tick_floors(std::int64_t now) {
    // A floor whose deadline has not come would change nothing a member sees: the due rooms
    // leave the heap first, so each is looked at once even if its next deadline is `now` again.
    due_floors_.clear();
    while (!floor_due_.empty() && floor_due_.earliest() <= now) {
        Room& room = floor_due_.top();
        floor_due_.erase(room);
        due_floors_.push_back(&room);
    }
    std::vector<std::pair<RoomId, FloorOutcome>> changes;
    for (Room* const room : due_floors_) {
        FloorOutcome outcome = floor_tick(room->floor, now);
        floor_moved(*room);
        if (!outcome.empty()) changes.emplace_back(room->room_id, std::move(outcome));
    }
    return changes;
}

std::optional<std::int64_t> Rooms::next_floor_deadline() const noexcept {
    if (floor_due_.empty()) return std::nullopt;
    return floor_due_.earliest();
}

void Rooms::announce(const std::vector<std::pair<RoomId, FloorOutcome>>& changes, Outbox& mail) const {
    for (const auto& [id, outcome] : changes) {
        if (const Room* room = find(id)) tell_floor(*room, outcome, EndReason::released, mail);
    }
}

}  // namespace mirantel
