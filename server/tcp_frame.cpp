/*
 * Cuts one length-prefixed packet off the front of a byte stream without copying, so the result
 * points into the caller's buffer.
 */
#include "server/tcp_frame.h"

namespace mirantel {

CutFrame cut_frame(std::span<const std::uint8_t> stream) noexcept {
    if (stream.size() < tcp_frame_header) return {};
    const std::size_t n = load_be16(stream.data());
    if (n == 0 || n > tcp_max_frame) return {FrameCut::invalid, {}, 0};
    // The subtraction cannot wrap, since the header was checked above.
    if (stream.size() - tcp_frame_header < n) return {};
    return {FrameCut::frame, stream.subspan(tcp_frame_header, n), tcp_frame_header + n};
}

}  // namespace mirantel
