// daemon/merge.h -- command line over config.json over built-in defaults, into the options the
// runtime gets and the logging choices the process keeps. Pure apart from the environment
// lookups of the default name, which are passed in.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "daemon/command_line.h"
#include "platform/result.h"
#include "server/config.h"
#include "server/options.h"

namespace mirantel::daemon {

inline constexpr std::string_view fallback_server_name = "Walkie-Talkie";
inline constexpr std::size_t default_name_max_chars = 18;   // copied from the computer name
inline constexpr std::size_t default_name_max_bytes = 25;

struct MergedOptions {
    ServerOptions server;   // name not yet validated
    LogLevel log_level = LogLevel::info;
    LogFormat log_format = LogFormat::text;
    bool log_file = true;
    std::optional<LinkEndpoint> public_address;   // the pairing link's host; port 0 = the bound one
};

// Where the default server name comes from; tests pass their own.
struct NameSources {
    std::function<std::optional<std::string>(const char*)> env;   // COMPUTERNAME, HOSTNAME
    std::function<std::optional<std::string>()> host_name;        // the platform's computer name
};
NameSources system_name_sources();

// "<computer name> Radio": the computer name trimmed, with control and white-space characters
// left out, cut to 18 characters and 25 bytes; "Walkie-Talkie" when nothing usable is left.
std::string default_server_name(const NameSources& sources);

// The merge; `sources` is consulted only when neither the command line nor the file names the
// server.
MergedOptions merge_options(const FileConfig& file, const CommandLineOptions& command_line, const NameSources& sources);

// Replaces options.name by its normalised form; "invalid server name: InvalidName(\"...\")".
platform::Status finalize_server_name(ServerOptions& options);

}  // namespace mirantel::daemon
