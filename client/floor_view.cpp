#include "client/floor_view.h"

namespace mirantel::client {

void FloorView::take(const ControlMessage& m, std::uint32_t me) noexcept {
    if (const auto* r = std::get_if<RoomState>(&m)) {
        // A room at epoch 0 has started over, and its floor numbers with it.
        if (r->epoch == 0) {
            floor_seq = 0;
            holder_cid = 0;
            mine = false;
            queue_position = 0;
        }
        if (!r->holder_present || r->floor_seq < floor_seq) return;
        floor_seq = r->floor_seq;
        holder_cid = r->holder_cid;
        mine = r->holder_cid == me;
    } else if (const auto* g = std::get_if<FloorGranted>(&m)) {
        if (g->floor_seq < floor_seq) return;   // a grant that has ended since
        floor_seq = g->floor_seq;
        holder_cid = g->holder_cid;
        mine = g->holder_cid == me;
        if (mine) {
            queue_position = 0;
            max_talk_ms = g->max_talk_ms;
            denied = false;
        }
    } else if (const auto* e = std::get_if<FloorEnded>(&m)) {
        ++turns_ended;
        // An end takes a fresh number: it ends every grant seen before it, ours included.
        if (e->floor_seq < floor_seq) return;
        floor_seq = e->floor_seq;
        mine = false;
        holder_cid = 0;
    } else if (const auto* q = std::get_if<FloorQueued>(&m)) {
        queue_position = q->queue_position;
        if (q->floor_seq < floor_seq) return;
        floor_seq = q->floor_seq;
        holder_cid = q->holder_cid;
    } else if (const auto* d = std::get_if<FloorDenied>(&m)) {
        denied = true;
        queue_position = 0;
        if (d->floor_seq < floor_seq || d->cid == me) return;
        floor_seq = d->floor_seq;
        holder_cid = d->cid;
    }
}

}  // namespace mirantel::client
