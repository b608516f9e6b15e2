#include "client/jitter_buffer.h"

#include <algorithm>
#include <cstdlib>

namespace mirantel::client {
namespace {

// A frame this far ahead of the next slot starts the stream over (the sender restarted, or
// a long pause); it also bounds what the buffer holds.
constexpr std::uint32_t max_frames_ahead = 64;
// With nothing buffered, a stream whose last frame is this old has ended.
constexpr std::int64_t end_after_us = 3 * playout_frame_us;
// Jitter is multiplied by this to size the delay: most arrivals then come before their time.
constexpr std::int64_t jitter_factor = 3;
// A late frame stretches the delay by its lateness and this much more, so that the next one,
// late by about as much, is in time.
constexpr std::int64_t late_margin_us = 2'000;

}  // namespace

std::int64_t JitterBuffer::target_delay_us() const noexcept {
    return std::min(max_playout_delay_us, jitter_us_ * jitter_factor);
}

void JitterBuffer::start(const FrameStream& stream, std::uint32_t counter, std::int64_t now) {
    active_ = true;
    stream_ = stream;
    base_counter_ = counter;
    base_time_ = now;
    next_ = counter;
    delay_us_ = target_delay_us();
    last_transit_.reset();
    frames_.clear();
}

void JitterBuffer::push(const FrameStream& stream, std::uint32_t counter, std::vector<std::uint8_t> frame,
                        std::int64_t now) {
    const bool far_ahead = counter >= next_ && counter - next_ >= max_frames_ahead;
    if (!active_ || !(stream == stream_) || far_ahead) start(stream, counter, now);
    // Transit relative to the stream's first frame; its variation is the jitter.
    const std::int64_t transit = now - (base_time_ + static_cast<std::int64_t>(counter - base_counter_) * playout_frame_us);
    if (last_transit_) jitter_us_ += (std::abs(transit - *last_transit_) - jitter_us_) / 16;
    last_transit_ = transit;
    last_arrival_ = now;
    if (counter < next_) {
        // Its slot was already concealed. The jitter only measures how arrivals vary, not how
        // late they all are against the stream's first frame: a first frame that came early
        // would have every later one dropped. Each late frame stretches the delay by as much as
        // it was late instead.
        ++late_;
        const std::int64_t due =
            base_time_ + delay_us_ + static_cast<std::int64_t>(counter - base_counter_) * playout_frame_us;
        delay_us_ = std::min(max_playout_delay_us, delay_us_ + std::max<std::int64_t>(now - due, 0) + late_margin_us);
        return;
    }
    frames_.emplace(counter, std::move(frame));
}

std::optional<JitterBuffer::Slot> JitterBuffer::pop(std::int64_t now) {
    if (!active_) return std::nullopt;
    const std::int64_t due = base_time_ + delay_us_ + static_cast<std::int64_t>(next_ - base_counter_) * playout_frame_us;
    if (now < due) return std::nullopt;
    Slot slot;
    slot.stream = stream_;
    auto f = frames_.find(next_);
    if (f != frames_.end()) {
        slot.frame = std::move(f->second);
        frames_.erase(f);
        ++next_;
        ++played_;
        return slot;
    }
    if (frames_.empty() && now - last_arrival_ >= end_after_us + delay_us_) {
        active_ = false;   // the speaker stopped
        return std::nullopt;
    }
    // Arrivals grew later than the delay allows: stretch by one concealed slot instead of
    // skipping the frame that is on its way.
    if (target_delay_us() - delay_us_ >= playout_frame_us) {
        delay_us_ += playout_frame_us;
    } else {
        ++next_;
    }
    slot.concealed = true;
    ++concealed_;
    return slot;
}

}  // namespace mirantel::client
