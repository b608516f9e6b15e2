// client/floor_view.h -- what a member knows of its room's floor, from the server's floor
// messages and its own requests: who holds it, whether we do, our place in the queue. Every
// grant, end and queue answer carries the floor's sequence number; a message older than the
// newest one seen says nothing about the floor any more (the control path may reorder), so it
// changes nothing but what it says about our own request. Pure; one thread.
#pragma once

#include <cstdint>

#include "proto/control.h"

namespace mirantel::client {

struct FloorView {
    bool mine = false;                 // we hold the floor
    std::uint32_t holder_cid = 0;      // 0: idle
    std::uint64_t floor_seq = 0;       // the newest seen, of a grant, an end or a queue answer
    std::uint32_t max_talk_ms = 0;
    bool denied = false;               // our last request was refused
    std::uint16_t queue_position = 0;  // our place in the queue, 1-based; 0: not queued
    std::uint64_t turns_ended = 0;     // FloorEnded seen

    // Takes one message from the server (a RoomState names the holder too); `me` is our
    // session id. Other messages are ignored.
    void take(const ControlMessage& message, std::uint32_t me) noexcept;
    // We asked for the floor, or gave it back (or stopped waiting for it).
    void requested() noexcept { denied = false; }
    void released() noexcept { queue_position = 0; }
};

}  // namespace mirantel::client
