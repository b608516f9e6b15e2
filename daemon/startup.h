// daemon/startup.h -- the process from start to exit: the ordered start-up steps, the one
// fatal path, the wait loop and the graceful shutdown. Main thread only.
#pragma once

#include <span>
#include <string>

#include "daemon/data_home.h"
#include "daemon/merge.h"
#include "server/key_file.h"
#include "server/logging.h"
#include "server/runtime.h"

namespace mirantel::daemon {

inline constexpr std::int64_t wait_poll_us = 1'000'000;   // the wait loop looks for a stop at least this often
inline constexpr std::string_view shutdown_line = "Shutting down MIRANTEL server...\n";
inline constexpr std::string_view press_enter_prompt = "\nPress Enter to close...\n";

// Everything that runs once start-up has succeeded; shutdown takes it apart in a fixed order.
struct RunningServer {
    DataHome home;
    MergedOptions options;                 // name validated and normalised
    ServerIdentity identity;
    logging::StartedLogger logger;
    std::unique_ptr<Runtime> runtime;      // present once Runtime::start succeeded
};

// Start-up from the configuration to the running logger: config.json (read or created), the
// merge and the name check, the key file (its warning printed), the digest salt and the logger.
// The error is the finished fatal message.
platform::Result<RunningServer> start_server(const CommandLineOptions& command_line, const DataHome& home);

// Runs the process with the tokens after the program name; returns the exit status
// (0 after --help, --print-firewall-cmd or a graceful stop, 1 after a fatal error).
int run_process(std::span<const std::string> args);

// "FATAL: <message>" on standard error; when this process has a console window of its own, asks
// for Enter before returning so the message stays readable. Returns exit status 1.
int fatal(const std::string& message);

// Stops everything started, in order: the shutdown line, the runtime, SERVER_STOP "graceful",
// the log writer (it writes every queued event first), then shutdown_complete.
void graceful_shutdown(RunningServer& server);

}  // namespace mirantel::daemon
