// platform/process.h -- the process: stop signals, environment, console, executable path.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.h"

namespace mirantel::platform {

// Process-wide flags shared with the signal handler. Sequentially consistent atomics.
std::atomic<std::uint8_t>& stop_requested() noexcept;
std::atomic<std::uint8_t>& shutdown_complete() noexcept;

// SIGINT, SIGTERM and SIGHUP set stop_requested (and nothing else: async-signal-safe). On Windows
// the console control handler sets it, and after close, log-off and shutdown waits up to 2 s
// for shutdown_complete before the system ends the process.
Status install_stop_handler() noexcept;

// Sleeps until stop_requested is set or `timeout_us` has passed, whichever is first (callers
// look at the flag again). The stop signals reach the thread that waits here, since the threads
// of start_named_thread do not take them; a stop that lands just before the sleep is seen at
// the time-out.
void wait_for_stop_request(std::int64_t timeout_us) noexcept;

// The console shows UTF-8 and interprets colour escape sequences (failures are ignored).
void prepare_console() noexcept;

// The system does not go to sleep while this process runs (the display may still turn off).
void keep_system_awake() noexcept;

// Environment variable, absent when unset.
std::optional<std::string> env(const char* name);

// The folder under which this user's programs keep their settings: $XDG_CONFIG_HOME, else
// $HOME/.config on Linux; %APPDATA% on Windows. Absent when the environment names no absolute one.
std::optional<std::string> user_config_home();

// The platform's computer name (gethostname).
std::optional<std::string> host_name();

// Absolute path of the running executable.
Result<std::string> executable_path();

// True when a terminal window was opened just for this process: it leads its session and
// standard input is a terminal. A fatal error then waits for Enter before the window closes.
bool is_only_console_process() noexcept;

// True inside Wine, which runs Windows programs on other systems but cannot show every Windows
// behaviour (tests skip those there); false everywhere else.
bool running_under_wine() noexcept;

// Reads one line (or to end of input) from standard input and discards it.
void wait_for_enter() noexcept;

// CPU time (user and system) another process of this machine has used so far, in
// microseconds; nullopt when it cannot be read (no such process, no permission). On Linux it is
// the scheduler's count of its live threads' run time (utime and stime come in 10 ms ticks,
// too coarse for a server that spends a few milliseconds a second); a thread that ended
// between two readings is missing from the second.
std::optional<std::int64_t> process_cpu_us_of(int pid);
// Whether standard error is a terminal (progress lines are drawn only there).
bool stderr_is_terminal() noexcept;
// Writes all bytes to standard output / standard error without buffering.
void write_stdout(const std::string& text) noexcept;
void write_stderr(const std::string& text) noexcept;

}  // namespace mirantel::platform
