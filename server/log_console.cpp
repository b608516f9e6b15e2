/*
 * Serialises writes to standard error through one function-local mutex, which C++ initialises once
 * even when threads race.
 */
#include "server/log_console.h"

#include "platform/process.h"

namespace mirantel::logging {

std::mutex& stderr_mutex() noexcept {
    static std::mutex m;
    return m;
}

void write_stderr_locked(const std::string& text) noexcept {
    std::lock_guard<std::mutex> lock(stderr_mutex());
    platform::write_stderr(text);
}

}  // namespace mirantel::logging
