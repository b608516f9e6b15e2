// server/tcp_frame.h -- framing of the TLS fallback: each outer packet travels in the TLS stream
// as a 2-byte big-endian length and the packet itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/wire.h"

namespace mirantel {

inline constexpr std::size_t tcp_frame_header = 2;
inline constexpr std::size_t tcp_max_frame = mtu_cap;   // a frame carries one outer packet

enum class FrameCut : std::uint8_t {
    frame,     // `packet` is the first frame's packet; the frame takes `size` bytes of the stream
    partial,   // the frame is not complete yet
    invalid,   // length 0 or above tcp_max_frame: nothing after it can be trusted
};

struct CutFrame {
    FrameCut status = FrameCut::partial;
    std::span<const std::uint8_t> packet;   // 1..tcp_max_frame bytes of `stream` (frame only)
    std::size_t size = 0;                    // header and packet (frame only)
};

// Cuts the first frame off the received, not yet consumed plaintext. A length that cannot be a
// frame is reported as soon as its two bytes are there, without waiting for the rest.
CutFrame cut_frame(std::span<const std::uint8_t> stream) noexcept;

}  // namespace mirantel
