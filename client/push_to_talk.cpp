/*
 * Turns key presses and ticks into requests and releases that the caller must carry out. want_
 * steers it: start() sets it, and a second key, a timeout or a finished turn clears it.
 */
#include "client/push_to_talk.h"

namespace mirantel::client {

TalkAction PushToTalk::start(std::int64_t now) noexcept {
    want_ = true;
    had_floor_ = false;
    gave_up_ = false;
    repeated_ = false;
    asked_at_ = now;
    last_request_ = now;
    last_key_ = now;
    return TalkAction::request;
}

TalkAction PushToTalk::key(std::int64_t now) noexcept {
    if (!want_) return start(now);
    if (hold_) {
        repeated_ = true;
        last_key_ = now;
        return TalkAction::none;
    }
    want_ = false;
    return TalkAction::release;
}

TalkAction PushToTalk::tick(std::int64_t now, const FloorNow& floor) noexcept {
    if (!want_) return TalkAction::none;
    // One press at 0 is released at 700,000; a repeat at 500,000 moves that to 800,000.
    if (hold_ && now - last_key_ >= (repeated_ ? hold_release_us : hold_first_repeat_us)) {
        want_ = false;
        return TalkAction::release;
    }
    // Tested before the wait limit, so a granted turn is not cut off by it.
    if (floor.mine) {
        had_floor_ = true;
        return TalkAction::none;
    }
    if (had_floor_) {
        // The server ended our turn (talk time used up, or silence): talking again takes a key.
        want_ = false;
        return TalkAction::none;
    }
    if (wait_us_ > 0 && now - asked_at_ >= wait_us_) {
        want_ = false;
        gave_up_ = true;
        return TalkAction::release;   // leaves the queue
    }
    if (floor.denied && now - last_request_ >= floor_ask_again_us) {
        // Restarting the timer spaces out requests while denied stays set.
        last_request_ = now;
        return TalkAction::request;
    }
    return TalkAction::none;
}

}  // namespace mirantel::client
