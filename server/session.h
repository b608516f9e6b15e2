// server/session.h -- one authenticated client connection as the engine holds it.
// Owned by the engine's session table; touched only under the engine lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/address.h"
#include "proto/control.h"
#include "proto/crypto.h"
#include "proto/control_stream.h"
#include "proto/transport.h"
#include "platform/time_math.h"
#include "proto/link_pair.h"
#include "server/indexed_heap.h"
#include "server/path_check.h"

namespace mirantel {

// A session's places in the session table's timer structures (server/session_heap.h); kept by
// the table alone.
struct TimerSlots {
    std::uint32_t link = no_slot;    // when its link pair next has timer work
    std::uint32_t idle = no_slot;    // when it may have been idle long enough to go
    std::uint32_t probe = no_slot;   // among the sessions with a probe series pending
    std::uint32_t path = no_slot;    // among the sessions with a path check
};

struct Session {
    crypto::Key32 static_key{};        // the client's static X25519 key: its identity
    SocketAddress peer;                // where its latest packets come from; counted per address
    SocketAddress path;                // proved address: where everything for it goes (server/path_check.h)
    std::optional<PathCheck> path_check;   // a new address being checked before it becomes the path
    SessionKeys keys;                  // transport keys and receive window (keys.cid == cid)
    std::uint32_t cid = 0;             // key of the session table, never 0
    std::int64_t last_rx = 0;          // time of the last authentic packet (creation time at first)
    ControlStream control;             // message ids out, reassembly and decoding in
    std::optional<LinkPair> link;      // link coding pair and its mode; UDP sessions only
    bool probe_pending = false;        // a liveness probe is outstanding
    std::int64_t first_probe_at = 0;
    std::int64_t last_probe_at = 0;
    std::optional<RoomId> room_id;     // the room it belongs to or asked to join
    bool via_tcp = false;              // made over the TLS fallback: every packet goes there
    bool ghost_check_pending = true;   // until its first authentic transport packet
    std::optional<crypto::Digest32> proved_join;   // digest of the last JoinRequest whose proof held
    TimerSlots slots;
};

}  // namespace mirantel
