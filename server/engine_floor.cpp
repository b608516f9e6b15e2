// Floor control in the engine: FloorRequest and FloorRelease from members, the voice check,
// the floor timers of every room, and the messages each floor operation sends to the room.
#include <vector>

#include "server/engine_impl.h"

namespace mirantel {

namespace {

// Takes a snapshot of the ids in the order of room.members, which is also the order in which the
// members' packets are appended.
std::vector<std::uint32_t> member_cids(const Room& room) {
    std::vector<std::uint32_t> cids;
    cids.reserve(room.members.size());
    for (const auto& [cid, key] : room.members) cids.push_back(cid);
    return cids;
}

// A release ends with the reason its caller gives; the timers name their own.
EndReason end_reason(const FloorEnd& end, EndReason released_as) {
    switch (end.kind) {
    case FloorEndKind::talk_time: return EndReason::talk_time;
    case FloorEndKind::silent: return EndReason::silent;
    // Falls through to released_as, so the same kind of end reads as `left` after a removal by
    // commit and as `released` after a FloorRelease.
    case FloorEndKind::released: break;
    }
    return released_as;
}

// The division by 1000 drops the remainder: a talk_time of 1999 is sent as 1.
FloorGranted granted(const Room& room, const FloorGrant& grant) {
    return FloorGranted{room.room_id, grant.holder_cid, grant.floor_seq,
                        static_cast<std::uint32_t>(grant.talk_time / 1000)};
}

}  // namespace

void Engine::Impl::announce_turn(const Room& room, std::span<const std::uint32_t> members,
                                 const FloorOutcome& outcome, EndReason released_as,
                                 std::vector<OutgoingPacket>& out) {
    // The end goes out before the grant, so members see the old turn close before the next one
    // opens.
    if (outcome.end) {
        send_to(members, FloorEnded{room.room_id, outcome.end->floor_seq, end_reason(*outcome.end, released_as)},
                out);
    }
    if (outcome.grant) send_to(members, granted(room, *outcome.grant), out);
}

// Informs those who wait or have just been dropped from the queue. `told` is a cid that already
// got its answer and is passed over; 0 passes over nobody.
void Engine::Impl::tell_waiting(const Room& room, const FloorOutcome& outcome, std::uint32_t told,
                                std::vector<OutgoingPacket>& out) {
    const FloorState& floor = room.floor;
    // With a free floor, holder and sequence number are both sent as 0 rather than left over from
    // the last turn.
    const std::uint32_t holder = floor.held() ? floor.holder_cid : 0;
    const std::uint64_t seq = floor.held() ? floor.holder_floor_seq : 0;
    if (!outcome.dropped.empty()) {
        std::vector<std::uint32_t> denied;
        for (const std::uint32_t cid : outcome.dropped) {
            if (cid != told) denied.push_back(cid);
        }
        send_to(denied, FloorDenied{room.room_id, holder, seq}, out);
    }
    // A place in the queue is reported relative to a current holder, so nothing is sent while the
    // floor is free.
    if (!outcome.queue_changed || !floor.held()) return;
    // Places count from 1 and include the skipped cid. With a queue of 7, 9, 12 and told = 9, cid
    // 7 hears 1 and cid 12 hears 3.
    for (std::size_t i = 0; i < floor.queue.size(); ++i) {
        const std::uint32_t cid = floor.queue[i].cid;
        if (cid == told) continue;
        send_to(std::span(&cid, 1), FloorQueued{room.room_id, holder, seq, static_cast<std::uint16_t>(i + 1)}, out);
    }
}

// For changes that answer nobody in particular. `reason` is used only if the turn ended by a
// release; the timers' reasons take precedence.
void Engine::Impl::broadcast_floor(const Room& room, const FloorOutcome& outcome, EndReason reason,
                                   std::vector<OutgoingPacket>& out) {
    if (outcome.empty()) return;
    announce_turn(room, member_cids(room), outcome, reason, out);
    tell_waiting(room, outcome, 0, out);
}

void Engine::Impl::on_floor_request(Session& s, const FloorRequest& request, std::int64_t now,
                                    std::vector<OutgoingPacket>& out) {
    const auto it = rooms.find(request.room_id);
    // A request for an unknown room is ignored without counting, whereas one from a non-member of
    // an existing room counts as rejected.
    if (it == rooms.end()) return;
    Room& room = it->second;
    const auto member = room.members.find(s.cid);
    if (member == room.members.end()) {
        ++counters.rejected_packets;
        return;
    }
    // The outcome holds changes that took place on the way to the answer, such as expired entries.
    // They are announced first, so the answer fits what members have already heard.
    const FloorAnswer answer = request_floor(room.floor, s.cid, member->second, request.priority != 0, now);
    const std::vector<std::uint32_t> members = member_cids(room);
    announce_turn(room, members, answer.outcome, EndReason::released, out);

    const FloorState& floor = room.floor;
    switch (answer.result) {
    // A grant concerns the whole room and goes to every member, the requester included; the other
    // results go to the requester alone.
    case FloorResult::granted: send_to(members, granted(room, answer.grant), out); break;
    case FloorResult::queued:
        send_control(s, FloorQueued{room.room_id, floor.holder_cid, floor.holder_floor_seq, answer.position}, out);
        break;
    case FloorResult::queue_full:
        send_control(s, FloorDenied{room.room_id, floor.holder_cid, floor.holder_floor_seq}, out);
        break;
    // Names the requester itself with sequence number 0 instead of the current holder, which sets
    // this refusal apart from a full queue.
    case FloorResult::cooldown: send_control(s, FloorDenied{room.room_id, s.cid, 0}, out); break;
    }
    // A requester that now holds the floor or has its place was just told so; an entry of its
    // own that expired on the way must not contradict that with a FloorDenied.
    const bool told = answer.result == FloorResult::granted || answer.result == FloorResult::queued;
    tell_waiting(room, answer.outcome, told ? s.cid : 0, out);
}

void Engine::Impl::on_floor_release(Session& s, const FloorRelease& release, std::int64_t now,
                                    std::vector<OutgoingPacket>& out) {
    const auto it = rooms.find(release.room_id);
    if (it == rooms.end()) return;
    Room& room = it->second;
    if (!room.members.contains(s.cid)) {
        ++counters.rejected_packets;
        return;
    }
    // If the release changes nothing, the outcome is empty and broadcast_floor sends nothing.
    broadcast_floor(room, release_floor(room.floor, s.cid, now), EndReason::released, out);
}

// Returns the sender's room if its floor accepts the voice, otherwise null. The refusal is not
// counted here. The pointer holds only as long as the room stays in the table.
Room* Engine::Impl::accept_floor_voice(const Session& s, std::int64_t now) {
    if (!s.room_id) return nullptr;
    const auto it = rooms.find(*s.room_id);
    if (it == rooms.end() || !accept_voice(it->second.floor, s.cid, now)) return nullptr;
    return &it->second;
}

// Runs the timers of all rooms but sends nothing. Changes are kept by room id, not by pointer, so
// they remain usable if a room disappears before announce_floor_changes runs.
std::vector<std::pair<RoomId, FloorOutcome>> Engine::Impl::tick_floors(std::int64_t now) {
    std::vector<std::pair<RoomId, FloorOutcome>> changes;
    for (auto& [id, room] : rooms) {
        FloorOutcome outcome = floor_tick(room.floor, now);
        if (!outcome.empty()) changes.emplace_back(id, std::move(outcome));
    }
    return changes;
}

void Engine::Impl::announce_floor_changes(const std::vector<std::pair<RoomId, FloorOutcome>>& changes,
                                          std::vector<OutgoingPacket>& out) {
    for (const auto& [id, outcome] : changes) {
        // A room that has gone since tick_floors is skipped. For the others, messages reflect the
        // membership and queue at this moment, not those at the time of the tick.
        if (const auto it = rooms.find(id); it != rooms.end()) {
            broadcast_floor(it->second, outcome, EndReason::released, out);
        }
    }
}

}  // namespace mirantel
