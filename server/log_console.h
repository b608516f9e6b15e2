// server/log_console.h -- the one process-wide standard-error lock. Every writer of standard
// error (console log lines, "FATAL: ..." and "\tWARNING: ..." lines, roll-over warnings) takes
// it so that lines never interleave.
#pragma once

#include <mutex>
#include <string>

namespace mirantel::logging {

std::mutex& stderr_mutex() noexcept;

// Writes `text` to standard error whole, under stderr_mutex(). Errors are ignored.
void write_stderr_locked(const std::string& text) noexcept;

}  // namespace mirantel::logging
