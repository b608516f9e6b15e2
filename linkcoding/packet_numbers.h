// linkcoding/packet_numbers.h -- 32-bit packet numbers from feedback widened to the sender's
// 64-bit counter. Pure functions.
#pragma once

#include <cstdint>

namespace mirantel::linkcoding {

inline constexpr std::uint64_t packet_number_wrap = std::uint64_t{1} << 32;

// A number already sent (largest_received, range starts), relative to next_packet_number N:
// the candidate in N's 2^32 block, one block back when it is not below N.
constexpr std::uint64_t extend_sent_number(std::uint32_t wire, std::uint64_t next_packet_number) {
    std::uint64_t v = (next_packet_number & ~(packet_number_wrap - 1)) | wire;
    if (v >= next_packet_number && next_packet_number >= packet_number_wrap) v -= packet_number_wrap;
    return v;
}

// next_expected, which may equal N (everything sent was received).
constexpr std::uint64_t extend_next_expected(std::uint32_t wire, std::uint64_t next_packet_number) {
    std::uint64_t v = (next_packet_number & ~(packet_number_wrap - 1)) | wire;
    if (v > next_packet_number && next_packet_number >= packet_number_wrap) v -= packet_number_wrap;
    return v;
}

}  // namespace mirantel::linkcoding
