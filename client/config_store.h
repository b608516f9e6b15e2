// client/config_store.h -- where the client keeps its files (XDG rules) and the paired servers:
// one file per server under servers/, holding its pairing link. Names are checked before they
// become part of a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/pairing_link.h"
#include "platform/result.h"

namespace mirantel::client {

inline constexpr std::string_view config_folder_name = "mirantel";
inline constexpr std::string_view servers_folder_name = "servers";
inline constexpr std::string_view default_server_name = "default";
inline constexpr std::size_t max_server_name_len = 32;

// "mirantel" in this user's settings folder (platform::user_config_home); nullopt without one.
std::optional<std::string> config_folder_from_env();

// A server name: 1..32 of ASCII letters, digits, '-', '_' and '.', not starting with '.'.
bool server_name_ok(std::string_view name) noexcept;

struct NamedServer {
    std::string name;
    PairedServer server;
};

// Stores `server` under `name` (owner-only, created atomically). An existing entry is replaced
// only when `replace` is set; otherwise the error says so.
platform::Status save_server(const std::string& dir, std::string_view name, const PairedServer& server, bool replace);
// The server stored under `name`; the error names the problem (unknown, unreadable, damaged).
platform::Result<PairedServer> load_server(const std::string& dir, std::string_view name);
// Every stored server, sorted by name. Entries that cannot be read are skipped.
std::vector<NamedServer> list_servers(const std::string& dir);

// The server a command means: `name` when given, else the only one stored, else "default".
platform::Result<NamedServer> choose_server(const std::string& dir, const std::optional<std::string>& name);

}  // namespace mirantel::client
