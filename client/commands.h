// client/commands.h -- the subcommands of mirantel. Each takes the words after its name and
// returns success or a one-line reason; main() prints the reason and exits with status 1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace mirantel::client {

using Words = std::vector<std::string>;

struct Command {
    std::string_view name;
    std::string_view summary;   // one line for the overview
    std::string_view usage;     // the --help text
    platform::Status (*run)(const Words& words);
};

// Every subcommand, in the order the overview lists them.
const std::vector<Command>& commands();

platform::Status run_pair(const Words& words);
platform::Status run_servers(const Words& words);
platform::Status run_ping(const Words& words);
platform::Status run_join(const Words& words);
platform::Status run_talk(const Words& words);
platform::Status run_listen(const Words& words);
platform::Status run_bench(const Words& words);
platform::Status run_ptt(const Words& words);
platform::Status run_devices(const Words& words);
platform::Status run_rooms(const Words& words);

// The config folder from the environment, or the error a command reports without one.
platform::Result<std::string> config_dir();

}  // namespace mirantel::client
