// Rooms: joining (with committer choice and liveness probes), leaving, profile relays, the
// periodic expiry of waiting joiners and committer records, and the hand-over of a membership
// to a client's newer session.
#include <algorithm>
#include <tuple>
#include <vector>

#include "proto/roster.h"
#include "server/engine_impl.h"

namespace mirantel {

namespace {

// A probe is a Keepalive with this one byte. probe_committer starts a series, repeat_probes
// continues it, and on_authentic ends it on any authentic packet it accepts, not just an answering
// Keepalive. on_join_request drops members whose series went unanswered.
const std::uint8_t probe_payload[1] = {0x01};

// Members that may be asked to commit for `requester`: admins of the current roster first,
// then other roster members, then members the roster does not name; by roster id, then cid.
std::vector<std::uint32_t> committer_candidates(const Room& room, std::uint32_t requester) {
    // Sorting these tuples gives an order independent of how the members are stored, which
    // choose_committer needs because it indexes the list by attempt number. An admin with roster
    // id 7 ranks as (0, 7, cid), ahead of a plain entry with id 2 as (1, 2, cid); a member without
    // an entry sorts last as (2, 0xFFFF, cid).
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

// Pending joins 15 s or older leave the room; returns their cids.
std::vector<std::uint32_t> expire_pending_joins(Room& room, std::int64_t now) {
    // Only the room is changed here. The caller must pass the returned cids to clear_room_id, or
    // their sessions would still point at a room that no longer lists them.
    std::vector<std::uint32_t> expired;
    std::erase_if(room.pending_joins, [&](const auto& kv) {
        if (elapsed_us(now, kv.second.first_request_at) < pending_join_lifetime_us) return false;
        expired.push_back(kv.first);
        return true;
    });
    return expired;
}

// Dropping a record also forgets how far that requester had got in the rotation.
void expire_committer_records(Room& room, std::int64_t now) {
    std::erase_if(room.committer_attempts, [now](const auto& kv) {
        return elapsed_us(now, kv.second.last_request_at) >= committer_record_lifetime_us;
    });
}

// Picks the committer for `requester` in rotation, or nothing when it asked less than 1.2 s ago.
std::optional<std::uint32_t> choose_committer(Room& room, std::uint32_t requester,
                                              const std::vector<std::uint32_t>& candidates, std::int64_t now) {
    // A request refused here leaves last_request_at alone, so asking repeatedly does not lengthen
    // the wait.
    if (const auto it = room.committer_attempts.find(requester);
        it != room.committer_attempts.end() && elapsed_us(now, it->second.last_request_at) < committer_rotation_us) {
        return std::nullopt;
    }
    expire_committer_records(room, now);
    // Room is made before the insert below, so adding a record cannot push the map past
    // max_committer_records; the requester idle longest loses its place.
    if (room.committer_attempts.size() >= max_committer_records) {
        const auto oldest = std::min_element(room.committer_attempts.begin(), room.committer_attempts.end(),
                                             [](const auto& a, const auto& b) {
                                                 return a.second.last_request_at < b.second.last_request_at;
                                             });
        room.committer_attempts.erase(oldest);
    }
    CommitterAttempt& attempt = room.committer_attempts[requester];
    const std::uint32_t k = attempt.attempts;
    attempt = {now, k + 1};
    // The candidate list must not be empty, since its size is the divisor; on_join_request checks
    // that first. With three candidates, k = 4 picks index 1 and the next accepted request picks
    // index 2, so an unresponsive committer does not block a joiner for good.
    const std::uint32_t committer = candidates[k % candidates.size()];
    room.pending_committer = PendingCommitter{committer, now};
    return committer;
}

}  // namespace

// The mode and count come from the caller because they can differ from the room's own: a joiner
// may be counted before it is a member, and a room mode of 0 needs a substitute. Without a floor
// holder, both holder fields are sent as 0.
RoomState Engine::Impl::room_state(const Room& room, std::uint8_t mode, std::size_t member_count) const {
    RoomState state;
    state.room_id = room.room_id;
    state.link_mode = mode;
    state.epoch = room.epoch;
    state.member_count = static_cast<std::uint16_t>(member_count);
    state.room_nonce = room.room_nonce;
    state.holder_present = room.floor.held();
    state.holder_cid = state.holder_present ? room.floor.holder_cid : 0;
    state.floor_seq = state.holder_present ? room.floor.holder_floor_seq : 0;
    return state;
}

void Engine::Impl::clear_room_id(std::uint32_t cid, const RoomId& room_id) {
    const auto it = sessions.find(cid);
    // The comparison protects a session that has already moved to another room: clearing it for
    // room A must not detach it from room B.
    if (it != sessions.end() && it->second.room_id == room_id) it->second.room_id.reset();
}

void Engine::Impl::use_link_mode(Session& session, std::uint8_t mode) {
    // With an unchanged mode the existing pair is kept, so a repeated join does not throw away its
    // running state.
    if (!session.link || session.link->mode() == mode) return;
    // The old pair goes only once the new one exists; a failure keeps the session coding as before.
    if (auto fresh = LinkPair::create(mode)) session.link = std::move(fresh);
}

void Engine::Impl::probe_committer(Session& committer, std::int64_t now, std::vector<OutgoingPacket>& out) {
    // Two different clocks apply. A running series waits probe_repeat_us since its last probe,
    // while a new one starts only after the member has been silent for committer_silence_us.
    if (committer.probe_pending ? elapsed_us(now, committer.last_probe_at) < probe_repeat_us
                                : elapsed_us(now, committer.last_rx) < committer_silence_us) {
        return;
    }
    if (!committer.probe_pending) committer.first_probe_at = now;   // a running series keeps its start
    committer.probe_pending = true;
    committer.last_probe_at = now;
    send_transport(committer, OuterType::Keepalive, probe_payload, out);
}

void Engine::Impl::on_join_request(Session& s, const JoinRequest& j, std::int64_t now,
                                   std::vector<OutgoingPacket>& out) {
    // This check and the revocation check come before any state changes, so a rejected request
    // leaves the sender in its current room.
    if (!check_join_request(j, s.static_key)) {
        ++counters.rejected_packets;
        return;
    }
    if (const auto it = rooms.find(j.room_id); it != rooms.end() && it->second.revoked.contains(j.signing_key)) {
        ++counters.rejected_packets;
        return;
    }
    // Leaving comes before the room limit check because it may delete the old room. At the limit,
    // a client alone in its room can thus still open a new one; a client whose old room lives on
    // is refused and ends up in no room.
    if (s.room_id && *s.room_id != j.room_id) leave_room(s.cid, *s.room_id, EndReason::left, now, out);
    if (!rooms.contains(j.room_id) && rooms.size() >= max_rooms) {
        ++counters.limit_drops;
        return;
    }

    // Members that never answered a probe series are dropped; that may empty and delete the
    // room, so it is looked up afresh below.
    if (const auto it = rooms.find(j.room_id); it != rooms.end()) {
        // The cids are collected first because leave_room erases from the member map being walked
        // here and may delete the room itself.
        std::vector<std::uint32_t> zombies;
        for (const auto& [cid, key] : it->second.members) {
            if (cid == s.cid) continue;
            const auto m = sessions.find(cid);
            if (m == sessions.end()) continue;
            const Session& member = m->second;
            // All three conditions are needed: a series is open, it has run for its full length,
            // and nothing has been heard since its first probe. Only the membership is dropped;
            // the session stays open.
            if (member.probe_pending && elapsed_us(now, member.first_probe_at) >= probe_series_us &&
                member.last_rx <= member.first_probe_at) {
                zombies.push_back(cid);
            }
        }
        for (const std::uint32_t cid : zombies) leave_room(cid, j.room_id, EndReason::left, now, out);
    }

    auto it = rooms.find(j.room_id);
    if (it == rooms.end()) {
        Room fresh;
        fresh.room_id = j.room_id;
        // The nonce is drawn before the room enters the table, so a failing random source leaves
        // no half-made room behind.
        if (!random(fresh.room_nonce)) return;
        it = rooms.emplace(j.room_id, std::move(fresh)).first;
    }
    Room& room = it->second;
    // Both exits below must clear these cids from their sessions.
    const std::vector<std::uint32_t> expired = expire_pending_joins(room, now);

    const bool was_member = room.members.contains(s.cid);
    const auto pending = room.pending_joins.find(s.cid);
    // The limits apply to newcomers only. Members and joiners already waiting may repeat their
    // request even when the room is full.
    if (!was_member && pending == room.pending_joins.end()) {
        const std::size_t same_ip = static_cast<std::size_t>(
            std::count_if(room.pending_joins.begin(), room.pending_joins.end(), [&](const auto& kv) {
                const auto p = sessions.find(kv.first);
                // Waiting joiners whose session is gone do not count towards the per-address
                // limit.
                return p != sessions.end() && p->second.peer.ip == s.peer.ip;
            }));
        if (room.members.size() >= max_room_members || room.pending_joins.size() >= max_pending_joins ||
            same_ip >= max_pending_joins_per_ip) {
            for (const std::uint32_t cid : expired) clear_room_id(cid, room.room_id);
            return;
        }
    }

    const std::vector<std::uint32_t> candidates = committer_candidates(room, s.cid);
    // The first client in becomes a member at once, as there is nobody to commit for it, and its
    // link mode becomes the room's.
    if (room.members.empty()) {
        room.members[s.cid] = j.signing_key;
        room.pending_joins.erase(s.cid);
        room.link_mode = j.link_mode;
    } else if (!was_member) {
        // A repeated request refreshes the keys but keeps the first time, so it cannot postpone
        // expiry: first asked at 0 s and again at 10 s, the entry still expires at 15 s.
        const std::int64_t since = pending != room.pending_joins.end() ? pending->second.first_request_at : now;
        room.pending_joins[s.cid] = PendingJoin{j.signing_key, j.noise_key, since};
    } else if (room.members.size() == 1) {
        // A lone member joining again starts the room's history over.
        room.epoch = 0;
        room.transcript.reset();
        room.roster.reset();
        room.revoked.clear();
        room.link_mode = j.link_mode;
    }
    const std::uint8_t mode = room.link_mode != 0 ? room.link_mode : j.link_mode;
    const bool is_member = room.members.contains(s.cid);
    // A waiting joiner is counted as if already admitted: with two members it is told three.
    const RoomState state = room_state(room, mode, room.members.size() + (is_member ? 0 : 1));

    std::optional<std::uint32_t> committer;
    if (!candidates.empty()) committer = choose_committer(room, s.cid, candidates, now);
    // This must precede setting s.room_id, because the requester's own older entry may be among
    // the expired ones and its fresh room id would be wiped.
    for (const std::uint32_t cid : expired) clear_room_id(cid, room.room_id);

    s.room_id = j.room_id;
    use_link_mode(s, mode);
    send_control(s, state, out);

    // Asking again too soon, or having no other member to ask, still gets the RoomState above;
    // only the forwarding is skipped.
    if (!committer) return;
    const auto c = sessions.find(*committer);
    if (c == sessions.end()) return;
    JoinRequest forwarded = j;
    // The committer sees the mode the room uses, not the one the joiner proposed.
    forwarded.link_mode = mode;
    send_control(c->second, forwarded, out);
    probe_committer(c->second, now, out);
}

void Engine::Impl::leave_room(std::uint32_t cid, RoomId room_id, EndReason reason, std::int64_t now,
                              std::vector<OutgoingPacket>& out) {
    const auto it = rooms.find(room_id);
    if (it == rooms.end()) return;
    Room& room = it->second;

    const bool was_member = room.members.erase(cid) > 0;
    room.pending_joins.erase(cid);
    expire_committer_records(room, now);
    // The floor is released before the state is built, so the RoomState does not name the leaver
    // as holder.
    const FloorOutcome floor = release_floor(room.floor, cid, now);

    std::optional<RoomState> state;
    if (!room.members.empty() && was_member) {
        state = room_state(room, room.link_mode != 0 ? room.link_mode : 1, room.members.size());
    }
    std::vector<std::uint32_t> dropped;
    if (room.members.empty()) {
        // With no member left nobody can commit the waiting joiners, so they are let go together
        // with the room.
        for (const auto& [pending, join] : room.pending_joins) dropped.push_back(pending);
        room.pending_joins.clear();
    }
    clear_room_id(cid, room_id);
    for (const std::uint32_t p : dropped) clear_room_id(p, room_id);

    // The remaining members get the floor messages first, then the new RoomState. A joiner that
    // was only waiting leaves without a RoomState being sent.
    broadcast_floor(room, floor, reason, out);
    if (state) {
        std::vector<std::uint32_t> members;
        for (const auto& [member, key] : room.members) members.push_back(member);
        send_to(members, *state, out);
    }
    // The erase comes last because `room` refers into this entry and is used up to here.
    if (room.members.empty()) rooms.erase(it);
}

void Engine::Impl::on_leave_room(Session& s, const LeaveRoom& leave, std::int64_t now,
                                 std::vector<OutgoingPacket>& out) {
    leave_room(s.cid, leave.room_id, EndReason::left, now, out);
}

void Engine::Impl::on_profile_update(Session& s, const ProfileUpdate& update, std::vector<OutgoingPacket>& out) {
    const auto it = rooms.find(update.room_id);
    // Waiting joiners can neither send profile updates to the room nor receive them.
    if (it == rooms.end() || !it->second.members.contains(s.cid)) return;
    std::vector<std::uint32_t> others;
    for (const auto& [cid, key] : it->second.members) {
        if (cid != s.cid) others.push_back(cid);
    }
    send_to(others, update, out);
}

bool Engine::Impl::move_membership(Session& ghost, Session& heir) {
    // An heir already in a room takes over nothing, so of several ghosts at most one hands on its
    // membership; remove_ghosts closes the others.
    if (!ghost.room_id || heir.room_id) return false;
    const auto it = rooms.find(*ghost.room_id);
    if (it == rooms.end()) return false;
    Room& room = it->second;
    const auto member = room.members.find(ghost.cid);
    if (member == room.members.end()) return false;

    // The key is copied because the erase invalidates `member`.
    const crypto::Key32 key = member->second;
    room.members.erase(member);
    room.members[heir.cid] = key;
    // The floor and the pending committer also refer to members by cid, and would otherwise name a
    // session that remove_ghosts is about to erase.
    replace_floor_cid(room.floor, ghost.cid, heir.cid);
    if (room.pending_committer && room.pending_committer->cid == ghost.cid) room.pending_committer->cid = heir.cid;
    heir.room_id = room.room_id;
    if (room.link_mode != 0) use_link_mode(heir, room.link_mode);
    ghost.room_id.reset();
    return true;
}

// Members are not touched, so no room becomes empty here and none needs deleting. Expired joiners
// are not notified.
void Engine::Impl::sweep_rooms(std::int64_t now) {
    std::vector<std::pair<std::uint32_t, RoomId>> expired;
    for (auto& [id, room] : rooms) {
        for (const std::uint32_t cid : expire_pending_joins(room, now)) expired.emplace_back(cid, id);
        expire_committer_records(room, now);
    }
    for (const auto& [cid, id] : expired) clear_room_id(cid, id);
}

void Engine::Impl::repeat_probes(std::int64_t now, std::vector<OutgoingPacket>& out) {
    for (auto& [cid, s] : sessions) {
        // Only a running, unanswered series is continued; starting one is left to probe_committer.
        if (!s.probe_pending || s.last_rx > s.first_probe_at) continue;
        // After its full length the series falls silent but stays pending, which is what lets the
        // next join request drop the member.
        if (elapsed_us(now, s.first_probe_at) >= probe_series_us) continue;
        if (elapsed_us(now, s.last_probe_at) < probe_repeat_us) continue;
        s.last_probe_at = now;
        send_transport(s, OuterType::Keepalive, probe_payload, out);
    }
}

}  // namespace mirantel
