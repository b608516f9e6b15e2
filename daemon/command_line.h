// daemon/command_line.h -- the command line: the option table read left to right, and the value
// rules for ports, socket addresses and the small enumerations. Pure; no file or environment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/address.h"
#include "platform/result.h"
#include "proto/log_level.h"
#include "proto/pairing_link.h"
#include "server/options.h"

namespace mirantel::daemon {

// `off` for --listen-tcp and --health-bind.
struct Off {
    bool operator==(const Off&) const = default;
};
using AddressOrOff = std::variant<Off, SocketAddress>;

// What the command line said; optional fields start out absent.
struct CommandLineOptions {
    std::optional<std::string> config_path;
    std::optional<std::string> name;
    std::optional<std::string> home;
    std::optional<SocketAddress> listen_udp;
    std::optional<AddressOrOff> listen_tcp;
    std::optional<AddressOrOff> health_bind;
    std::optional<std::uint16_t> port;          // 1..65535
    bool portable = false;
    LogFormat log_format = LogFormat::text;
    bool no_log_file = false;
    bool print_firewall_cmd = false;
    std::optional<AdvertiseMode> advertise_lan;
    std::optional<LogLevel> log_level;
    std::optional<LinkEndpoint> public_address;

    bool operator==(const CommandLineOptions&) const = default;
};

struct ParsedCommandLine {
    bool help = false;              // --help / -h: print the usage text and exit 0
    CommandLineOptions options;     // meaningful only when help is false
};

// `args` are the tokens after the program name. The error is the finished message
// ("--port requires a port number (1..=65535)", "unknown argument: x (try --help)", ...). A token
// that is not UTF-8 stops the parse with "argument <n> is not valid UTF-8 text" when it is reached.
platform::Result<ParsedCommandLine> parse_command_line(std::span<const std::string> args);

}  // namespace mirantel::daemon
