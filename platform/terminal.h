// platform/terminal.h -- the keyboard of an interactive program: standard input in raw mode
// (keys arrive one at a time and are not echoed; Ctrl+C still raises the stop signal) with the
// terminal's settings restored on every exit path, and reading input without blocking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace mirantel::platform {

bool stdin_is_terminal() noexcept;
bool stdout_is_terminal() noexcept;

class RawKeyboard {
public:
    // Raw mode when standard input is a terminal; otherwise input is read as it comes (a pipe).
    // The previous settings come back in the destructor, at exit(), and when a stop signal
    // (SIGINT, SIGTERM, SIGHUP) ends the process.
    static Result<std::unique_ptr<RawKeyboard>> open();
    ~RawKeyboard();
    RawKeyboard(const RawKeyboard&) = delete;
    RawKeyboard& operator=(const RawKeyboard&) = delete;

    // The bytes that arrive within `timeout_us` (empty when none did); nullopt at end of input.
    std::optional<std::string> read(std::int64_t timeout_us);

private:
    RawKeyboard() = default;
    bool raw_ = false;
    bool ended_ = false;
};

}  // namespace mirantel::platform
