/*
 * Rewrites one terminal status line by returning to its start and erasing what the new text does
 * not cover.
 */
#include "client/progress.h"

#include "platform/process.h"

namespace mirantel::client {
namespace {
constexpr std::int64_t redraw_every_us = 200'000;
}

void ProgressLine::show(const std::string& text, std::int64_t now) {
    // The first draw, also after finish, skips the wait.
    if (!enabled_ || (drawn_ && now - last_ < redraw_every_us)) return;
    platform::write_stderr("\r" + text + "\x1b[K");
    drawn_ = true;
    last_ = now;
}

void ProgressLine::finish() {
    if (!enabled_ || !drawn_) return;
    platform::write_stderr("\r\x1b[K");
    drawn_ = false;
}

}  // namespace mirantel::client
