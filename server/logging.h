// server/logging.h -- the log writer thread "miranteld-log": takes events from the Logger's
// queue, writes each as one console line on standard error (text or JSON) and as one JSON line
// into the rolling files under <home>/logs.
//
// Use: start_logger() once on the main thread, hand the Logger to the runtime, and at shutdown
// emit SERVER_STOP, then stop_logger(): every event emitted before it reaches the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/result.h"
#include "proto/diag.h"
#include "proto/log_level.h"
#include "server/log_console.h"
#include "server/log_file.h"
#include "server/options.h"

namespace mirantel::logging {

// Seams for tests; the defaults are the real console and clock.
struct WriterHooks {
    // Receives every console line and warning instead of standard error.
    std::function<void(const std::string&)> console;
    // Wall clock for the line stamps, microseconds since 1970 (default platform::wall_clock_us).
    std::function<std::int64_t()> wall_clock;
    // The writer takes no event before LogWriter::resume() (lets a test fill the queue first).
    bool start_paused = false;
    // Size limit of the active file (default 2 MiB).
    std::uint64_t max_bytes = log_max_bytes;
};

class LogWriter {
public:
    struct Shared;   // stop flag and pause gate, shared with the thread

    LogWriter(std::shared_ptr<Shared> shared, std::thread thread) noexcept;
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;
    // Stops and joins the thread when the owner forgot to.
    ~LogWriter();

    // Sets the stop flag; the thread notices it within 25 ms, writes what is queued and ends.
    void request_stop() noexcept;
    // Waits for the thread to end. Harmless when it has already been joined.
    void join() noexcept;
    // Releases a writer started with start_paused.
    void resume() noexcept;

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

struct StartedLogger {
    diag::LoggerHandle logger;
    std::unique_ptr<LogWriter> writer;
};

// Creates `log_dir` (with parents) and opens <log_dir>/server.jsonl when a directory is given
// (std::nullopt = no log file), builds the Logger and starts the writer thread. The error text
// is meant to follow "failed to initialize logger: ".
platform::Result<StartedLogger> start_logger(LogLevel max_level, LogFormat console_format,
                                             std::optional<std::string> log_dir,
                                             const diag::DigestSalt& digest_salt,
                                             WriterHooks hooks = {});

// Sets the writer's stop flag and waits for the thread to end after its final drain.
void stop_logger(LogWriter& writer) noexcept;

}  // namespace mirantel::logging
