// server/rooms.h -- the room table and what sessions do to rooms: joining (with the committer
// choice and its liveness probe), leaving, commits, profile relays, floor requests and releases,
// the floor timers, the expiry of waiting joiners and the hand-over of a membership to a
// client's newer session. Each room's own rules live in Room (server/room.h); this part finds
// the rooms, keeps each session's room id in step and says whom to tell what, in an Outbox.
// The timers visit only the rooms that can have something due: a heap of the rooms by their
// next floor deadline, and the set of rooms with waiting joiners or committer records, both
// kept in step with every change the table makes. Touched only under the engine lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/control.h"
#include "server/outbox.h"
#include "server/outcome.h"
#include "server/random_source.h"
#include "server/room.h"
#include "server/session.h"
#include "server/session_table.h"

namespace mirantel {

// The room table's settings (from ServerOptions).
struct RoomTableLimits {
    std::uint64_t max_rooms = 2000;
    std::uint64_t max_rooms_per_address = 8;       // rooms standing that one network created
    std::uint64_t pending_joins_per_address = max_pending_joins_per_ip;   // per room and network
    std::uint64_t join_forwards_per_second = 4;    // per room; 0: no limit
};

// What became of JoinRequests at the rooms' limits; the counts only grow.
struct JoinCounts {
    std::uint64_t refused = 0;          // newcomers turned away at a room's limits (no answer)
    std::uint64_t refused_early = 0;    // of those, turned away before their proof was checked
    std::uint64_t replaced = 0;         // waiting joiners that gave their place to another network
    std::uint64_t held = 0;             // requests held back by a room's forwarding rate
    std::uint64_t proofs_checked = 0;   // join proofs verified (a session's repeated request is not)
};

class Rooms {
public:
    using Map = std::unordered_map<RoomId, Room, Key32Hash>;

    // The limits count a network: an IPv4 address, an IPv6 /64 (limit_key). The seed keys the
    // tables' hashes.
    Rooms(const RoomTableLimits& limits, std::uint64_t seed);
    // Its rooms are pointed to from its own timer structures: it stays put.
    Rooms(const Rooms&) = delete;
    Rooms& operator=(const Rooms&) = delete;

    std::size_t size() const noexcept { return rooms_.size(); }
    bool empty() const noexcept { return rooms_.empty(); }
    Room* find(const RoomId& room_id) noexcept;
    const Room* find(const RoomId& room_id) const noexcept;

    // A session's control messages about rooms. `session` is the sender.
    Outcome join(Session& session, const JoinRequest& join, std::int64_t now, SessionTable& sessions,
                 const RandomSource& random, Outbox& mail);
    Outcome commit(Session& session, const Commit& commit, std::int64_t now, SessionTable& sessions, Outbox& mail);
    Outcome request_floor(const Session& session, const FloorRequest& request, std::int64_t now, Outbox& mail);
    Outcome release_floor(const Session& session, const FloorRelease& release, std::int64_t now, Outbox& mail);
    void relay_profile(const Session& session, const ProfileUpdate& update, Outbox& mail) const;

    // Takes `cid` out of the room (member or pending) and tells the others; deletes the room
    // when no member is left. The id is taken by value: the room may be gone after.
    void leave(std::uint32_t cid, RoomId room_id, EndReason reason, std::int64_t now, SessionTable& sessions,
               Outbox& mail);
    // Moves the membership of `ghost` to `heir` without telling the room. False when the ghost
    // is no member of a room or the heir is in one already.
    bool hand_over(Session& ghost, Session& heir, SessionTable& sessions);

    // Timers: the expiry of waiting joiners and old committer records (each sweep), the floor
    // of every room whose deadline has come (each tick; the changes are told with announce).
    // The sweep and forward_held visit only the rooms with waiting joiners or committer records.
    void sweep(std::int64_t now, SessionTable& sessions);
    // Forwards the requests that waited for their rooms' forwarding rate, in each room's order.
    void forward_held(std::int64_t now, SessionTable& sessions, Outbox& mail);
    std::vector<std::pair<RoomId, FloorOutcome>> tick_floors(std::int64_t now);
    // The earliest floor deadline of any room (floor_next_deadline); nothing when none has one.
    std::optional<std::int64_t> next_floor_deadline() const noexcept;
    // The room's floor changed outside the table (a voice packet was accepted): its deadline is
    // taken again. Allocates nothing; a deadline that did not move costs a comparison.
    void floor_moved(Room& room);
    void announce(const std::vector<std::pair<RoomId, FloorOutcome>>& changes, Outbox& mail) const;

    // Rooms that exist and were created from the address's network (limit_key).
    std::uint64_t rooms_created_by(const IpAddress& ip) const;
    const JoinCounts& join_counts() const noexcept { return counts_; }

private:
    // A probe series that begins here is one the sweep repeats (SessionTable::watch_probe_series).
    void probe_committer(Session& committer, std::int64_t now, SessionTable& sessions, Outbox& mail) const;
    // The join proof of `join` holds; a session's repeat of a request it proved is not checked again.
    bool proof_holds(Session& session, const JoinRequest& join);
    // The room would turn the newcomer away whatever its proof, and nothing else would come of
    // its request (it is in no other room, and the room has no silent member a join would drop).
    bool turns_away(const Room& room, const Session& session, std::int64_t now, const SessionTable& sessions) const;
    // Sends `request` of `requester` to the room's next committer and probes that committer.
    void forward(Room& room, std::uint32_t requester, const JoinRequest& request, std::int64_t now,
                 SessionTable& sessions, Outbox& mail) const;
    // Forwards held requests while the room's rate allows, the least recently served network first.
    void forward_owed(Room& room, std::int64_t now, SessionTable& sessions, Outbox& mail) const;
    // Deletes the room, takes it off its creator's count and out of the timer structures.
    void erase(Map::iterator it);
    // Puts the room in the sweep's set when it has waiting joiners or committer records.
    void watch_sweep(Room& room);

    Map rooms_;
    std::unordered_map<IpAddress, std::uint64_t, SeededIpHash> created_by_;
    RoomTableLimits limits_;
    JoinCounts counts_;
    IndexedHeap<Room, RoomSlots> floor_due_{&RoomSlots::floor};   // rooms whose floor has a deadline
    IndexedSet<Room, RoomSlots> sweeping_{&RoomSlots::sweep};    // rooms with something the sweep expires
    std::vector<Room*> due_floors_;                                // tick_floors' rooms of one tick
};

}  // namespace mirantel
