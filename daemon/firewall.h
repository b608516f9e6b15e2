// daemon/firewall.h -- --print-firewall-cmd: ready-made PowerShell and ufw rules for the merged
// ports. Creates nothing: no home, no config.json, no key, no logger.
#pragma once

#include <string>

#include "daemon/command_line.h"
#include "daemon/data_home.h"
#include "daemon/merge.h"
#include "platform/result.h"
#include "server/options.h"

namespace mirantel::daemon {

inline constexpr std::uint16_t beacon_port = 4434;   // signed discovery beacon
inline constexpr std::uint16_t mdns_port = 5353;

// The lines for the UDP port and (when on, with a port other than 0) the TCP port.
std::string firewall_commands(const ServerOptions& options);

// Reads the configuration without creating it (the --config file, else <home>/config.json when
// present), merges it with the command line (the name is not checked) and returns the lines.
// Errors: the configuration's messages; "cannot generate firewall rules for ephemeral UDP port 0".
platform::Result<std::string> firewall_output(const CommandLineOptions& command_line, const DataHome& home,
                                              const NameSources& names);

}  // namespace mirantel::daemon
