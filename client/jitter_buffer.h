// client/jitter_buffer.h -- playout of the frames one speaker sends, one per 20 ms: each frame is
// played at the time its counter says, shifted by a delay sized from the measured arrival
// jitter (never more than 60 ms); a frame missing at its time is concealed, one that comes after
// its time is dropped and stretches the delay by its lateness. No clock of its own: arrivals and
// polls carry `now`. One thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace mirantel::client {

inline constexpr std::int64_t playout_frame_us = 20'000;
inline constexpr std::int64_t max_playout_delay_us = 60'000;

// Identifies a sender's run of frames: the counter is its position.
struct FrameStream {
    std::uint16_t roster_id = 0;
    std::uint64_t epoch = 0;
    bool operator==(const FrameStream&) const = default;
};

class JitterBuffer {
public:
    struct Slot {
        bool concealed = false;            // no frame: the decoder should conceal
        std::vector<std::uint8_t> frame;   // the frame to decode otherwise
        FrameStream stream;
    };

    // Takes a frame that arrived at `now`. A frame of another stream ends the current one.
    void push(const FrameStream& stream, std::uint32_t counter, std::vector<std::uint8_t> frame, std::int64_t now);
    // The next 20 ms once its time has come; nullopt while nothing is due (or nobody speaks).
    std::optional<Slot> pop(std::int64_t now);

    bool playing() const noexcept { return active_; }
    // The stream being played (valid while playing()).
    const FrameStream& stream() const noexcept { return stream_; }
    // Delay added to the frames of the current stream, in microseconds.
    std::int64_t added_delay_us() const noexcept { return delay_us_; }
    // Smoothed arrival jitter (RFC 3550 style), in microseconds.
    std::int64_t jitter_us() const noexcept { return jitter_us_; }
    std::uint64_t concealed() const noexcept { return concealed_; }
    std::uint64_t late() const noexcept { return late_; }
    std::uint64_t played() const noexcept { return played_; }

private:
    std::int64_t target_delay_us() const noexcept;
    void start(const FrameStream& stream, std::uint32_t counter, std::int64_t now);

    bool active_ = false;
    FrameStream stream_;
    std::uint32_t base_counter_ = 0;
    std::int64_t base_time_ = 0;
    std::uint32_t next_ = 0;                  // counter of the next slot
    std::int64_t delay_us_ = 0;
    std::int64_t last_arrival_ = 0;
    std::optional<std::int64_t> last_transit_;
    std::int64_t jitter_us_ = 0;
    std::map<std::uint32_t, std::vector<std::uint8_t>> frames_;
    std::uint64_t concealed_ = 0, late_ = 0, played_ = 0;
};

}  // namespace mirantel::client
