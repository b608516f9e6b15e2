// client/progress.h -- one status line redrawn in place on a terminal for long runs; nothing at
// all when standard error is not a terminal (piped output stays clean).
#pragma once

#include <cstdint>
#include <string>

namespace mirantel::client {

class ProgressLine {
public:
    // Draws only when `enabled` (normally platform::stderr_is_terminal()).
    explicit ProgressLine(bool enabled) noexcept : enabled_(enabled) {}
    ~ProgressLine() { finish(); }
    // Redraws with `text` unless it was drawn less than 200 ms before `now`.
    void show(const std::string& text, std::int64_t now);
    // Clears the line so the next output starts on a clean one.
    void finish();

private:
    bool enabled_;
    bool drawn_ = false;
    std::int64_t last_ = 0;
};

}  // namespace mirantel::client
