// client/push_to_talk.h -- what a talk key means over time: Space or Enter asks for the floor and
// gives it back; in hold mode the terminal's key auto-repeat counts as holding the key, and the
// floor is given back shortly after the repeats stop. Also gives up a floor wait that lasts too
// long, asks again after a refusal, and stops wanting the floor when a turn of ours ends. No
// clock of its own: keys and ticks carry `now`. One thread.
#pragma once

#include <cstdint>

namespace mirantel::client {

// After the last auto-repeat, the key counts as let go after this long; before the first
// repeat (terminals wait longer before repeating) after the longer grace.
inline constexpr std::int64_t hold_release_us = 300'000;
inline constexpr std::int64_t hold_first_repeat_us = 700'000;
// A refused request is made again after this long while we still want the floor.
inline constexpr std::int64_t floor_ask_again_us = 1'000'000;

enum class TalkAction { none, request, release };

// What the floor looks like to us right now.
struct FloorNow {
    bool mine = false;     // we hold the floor
    bool denied = false;   // our last request was refused
};

class PushToTalk {
public:
    // `wait_us`: how long to wait for the floor before giving up; 0 waits for ever.
    PushToTalk(bool hold, std::int64_t wait_us) noexcept : hold_(hold), wait_us_(wait_us) {}

    // Space or Enter pressed (or repeated) at `now`.
    TalkAction key(std::int64_t now) noexcept;
    // Timers and the floor's answers.
    TalkAction tick(std::int64_t now, const FloorNow& floor) noexcept;

    bool wants() const noexcept { return want_; }
    // Since when we have been waiting for the floor (valid while wants() and not granted).
    std::int64_t asked_at() const noexcept { return asked_at_; }
    // The last wait ended without the floor; cleared by the next key.
    bool gave_up() const noexcept { return gave_up_; }

private:
    TalkAction start(std::int64_t now) noexcept;

    bool hold_;
    std::int64_t wait_us_;
    bool want_ = false;
    bool had_floor_ = false;
    bool gave_up_ = false;
    bool repeated_ = false;
    std::int64_t asked_at_ = 0;
    std::int64_t last_request_ = 0;
    std::int64_t last_key_ = 0;
};

}  // namespace mirantel::client
