// client/ptt_view.h -- what ptt shows: the room as a snapshot (members by name, who holds the
// floor, our place in the queue), turned into one JSON object per line for every change (for
// scripts and tests) or into the status line of a terminal. Pure; one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirantel::client {

class RoomMember;
struct FloorView;

struct MemberShown {
    std::uint16_t id = 0;              // roster id
    std::optional<std::string> name;   // none sent
    bool operator==(const MemberShown&) const = default;
};

struct RoomSnapshot {
    std::uint64_t epoch = 0;
    std::vector<MemberShown> members;
    bool floor_held = false;
    std::optional<std::uint16_t> holder;       // roster id, when known
    std::optional<std::string> holder_name;
    std::optional<std::uint16_t> queue;        // our 1-based place while waiting
    bool operator==(const RoomSnapshot&) const = default;
};

// The JSON lines (each ending in "\n") for what changed since the last snapshot; the first
// snapshot gives "joined". Field names are kept once published: new fields may be added.
class EventLog {
public:
    std::string update(const RoomSnapshot& now);
    static std::string left();
    // {"event":"hearing","id":R,"name":N|null} when a member's voice starts to play.
    static std::string hearing(std::uint16_t id, const std::optional<std::string>& name);
    // {"event":"status","state":S} for waits and recovery ("reconnecting", "joining" ...).
    static std::string status(const std::string& state);

private:
    std::optional<RoomSnapshot> last_;
};

// The room as a member sees it now: its roster with the names sent, and the floor.
RoomSnapshot snapshot_of(const RoomMember& member, const FloorView& floor);

// "Ana (you), Bob, member 3".
std::string members_text(const RoomSnapshot& s, std::uint16_t self);

// What a wait for the floor waits on: "waiting for the floor (Ana talking), #2 in queue".
std::string floor_wait_text(const RoomSnapshot& s);

}  // namespace mirantel::client
