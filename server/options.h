// server/options.h -- the merged options the process hands to the runtime, and the small
// enumerations of the command line and the config file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/address.h"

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
    std::uint64_t per_ip_limit = 32;
    std::uint64_t cookie_threshold = 256;
    // Handshakes per second that may cost Diffie-Hellman work before UDP handshakes must carry a
    // cookie as well (0: no such limit). About a tenth of one core at ~100 us per handshake.
    std::uint64_t handshake_load_threshold = 1000;
    std::uint64_t timestamp_floor = 0;
    bool always_cookie = false;
    bool discovery_flag = false;               // beacon falls back to broadcast as with `on`
    AdvertiseMode advertise_lan = AdvertiseMode::automatic;
};

}  // namespace mirantel
