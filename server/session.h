// server/session.h -- one authenticated client connection as the engine holds it.
// Owned by the engine's session table; touched only under the engine lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/address.h"
#include "proto/control.h"
#include "proto/crypto.h"
#include "proto/fragment.h"
#include "proto/transport.h"
#include "proto/link_pair.h"

namespace mirantel {

struct Session {
    crypto::Key32 static_key{};        // the client's static X25519 key: its identity
    SocketAddress peer;                // where its packets come from and UDP replies go
    SessionKeys keys;                  // transport keys and receive window (keys.cid == cid)
    std::uint32_t cid = 0;             // key of the session table, never 0
    std::int64_t last_rx = 0;          // time of the last authentic packet (creation time at first)
    Reassembly fragments;              // control messages arriving in fragments
    std::optional<LinkPair> link;      // link coding pair and its mode; UDP sessions only
    bool probe_pending = false;        // a liveness probe is outstanding
    std::int64_t first_probe_at = 0;
    std::int64_t last_probe_at = 0;
    std::uint32_t next_msg_id = 1;     // id of the next fragmented control message; skips 0
    std::optional<RoomId> room_id;     // the room it belongs to or asked to join
    bool via_tcp = false;              // made over the TLS fallback: every packet goes there
    bool ghost_check_pending = true;   // until its first authentic transport packet
};

}  // namespace mirantel
