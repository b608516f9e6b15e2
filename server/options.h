// server/options.h -- the merged options the process hands to the runtime, and the small
// enumerations of the command line and the config file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/address.h"
#include "proto/reassembly_budget.h"

namespace mirantel {

// Console line format of the log writer; the files are always JSON lines.
enum class LogFormat : std::uint8_t { text = 0, json = 1 };
// LAN discovery: "auto", "on", "off".
enum class AdvertiseMode : std::uint8_t { automatic = 0, on = 1, off = 2 };

struct ServerOptions {
    std::string name;                          // validated, normalised server name
    SocketAddress udp_addr;                    // UDP voice/control bind address
    std::optional<SocketAddress> tcp_addr;     // TLS fallback bind address; absent = TCP off
    std::optional<SocketAddress> health_addr;  // health probe bind address; absent = off
    std::uint64_t max_clients = 10000;
    std::uint64_t max_rooms = 2000;
    // Rooms that one address (an IPv6 /64) may have created and still standing: filling the room
    // table then takes many networks.
    std::uint64_t max_rooms_per_address = 8;
    // Joiners that one address (an IPv6 /64) may have waiting for a commit in one room.
    std::uint64_t max_pending_joins_per_address = 4;
    // JoinRequests one room forwards to its committers per second, a second's worth at once (0: no
    // limit). The others wait their turn, the networks served least recently first: a flood of
    // requests neither buries the committer nor keeps an honest joiner's request from it.
    std::uint64_t join_forwards_per_second = 4;
    std::uint64_t per_ip_limit = 32;
    // Fragment data that all sessions together may hold in partial control messages; a session
    // may hold four of the largest (158 kB), but thousands doing so must not pin gigabytes.
    std::size_t max_reassembly_bytes = default_reassembly_budget_bytes;
    std::uint64_t cookie_threshold = 256;
    // Handshakes per second that may cost Diffie-Hellman work before UDP handshakes must carry a
    // cookie as well (0: no such limit). About a tenth of one core at ~100 us per handshake.
    std::uint64_t handshake_load_threshold = 1000;
    // New TCP connections per second that may start TLS work, from one address (an IPv6 /64)
    // and from all together, each with a burst (0: no such limit). Excess connections are closed
    // before their ClientHello is read. A ClientHello costs 0.12 ms (X25519) to 1.4 ms (P-384)
    // of one core, so the server-wide rate caps handshakes at about a quarter of a core at worst;
    // the burst lets every TCP client back in at once after a restart.
    std::uint64_t tls_accepts_per_address = 4;
    std::uint64_t tls_accept_burst_per_address = 16;
    std::uint64_t tls_accepts_per_second = 200;
    std::uint64_t tls_accept_burst = 200;
    std::uint64_t timestamp_floor = 0;
    bool always_cookie = false;
    bool discovery_flag = false;               // beacon falls back to broadcast as with `on`
    AdvertiseMode advertise_lan = AdvertiseMode::automatic;
};

}  // namespace mirantel
