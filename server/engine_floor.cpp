// Floor outcomes turned into messages to a room's members.
#include <vector>

#include "server/engine_impl.h"

namespace mirantel {

void Engine::Impl::broadcast_floor(const Room& room, const FloorOutcome& outcome, EndReason reason,
                                   std::vector<OutgoingPacket>& out) {
    if (outcome.empty()) return;
    std::vector<std::uint32_t> members;
    for (const auto& [cid, key] : room.members) members.push_back(cid);
    const FloorState& floor = room.floor;

    if (outcome.end) {
        EndReason why = reason;
        if (outcome.end->kind == FloorEndKind::talk_time) why = EndReason::talk_time;
        if (outcome.end->kind == FloorEndKind::silent) why = EndReason::silent;
        send_to(members, FloorEnded{room.room_id, outcome.end->floor_seq, why}, out);
    }
    if (outcome.grant) {
        const auto ms = static_cast<std::uint32_t>(outcome.grant->talk_time / 1000);
        send_to(members, FloorGranted{room.room_id, outcome.grant->holder_cid, outcome.grant->floor_seq, ms}, out);
    }
    const std::uint32_t holder = floor.held() ? floor.holder_cid : 0;
    const std::uint64_t seq = floor.held() ? floor.holder_floor_seq : 0;
    if (!outcome.dropped.empty()) send_to(outcome.dropped, FloorDenied{room.room_id, holder, seq}, out);
    if (outcome.queue_changed && floor.held()) {
        for (std::size_t i = 0; i < floor.queue.size(); ++i) {
            const std::uint32_t cid = floor.queue[i].cid;
            send_to(std::span(&cid, 1),
                    FloorQueued{room.room_id, holder, seq, static_cast<std::uint16_t>(i + 1)}, out);
        }
    }
}

}  // namespace mirantel
