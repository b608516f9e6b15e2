// linkcoding/packet.h -- the four link coding packet kinds: builders and validators.
// Multi-byte fields are big-endian. Pure functions; no allocation except into a caller's vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mirantel::linkcoding {

enum class PacketKind : std::uint8_t { source = 1, repair = 2, retransmit = 3, feedback = 4 };

inline constexpr std::size_t common_header_len = 9;      // kind, stream_id, packet_number
inline constexpr std::size_t esi_trailer_len = 4;        // source packets: ESI after the frame
inline constexpr std::size_t repair_payload_id_len = 8;  // repair_key, dt | nss, fss_esi
inline constexpr std::size_t repair_header_len = common_header_len + repair_payload_id_len;
inline constexpr std::size_t adu_prefix_len = 3;         // flow byte and 16-bit length before each frame
inline constexpr std::uint32_t max_frame_len = 65535;
inline constexpr std::uint32_t max_repair_symbols_per_packet = 64;
inline constexpr std::uint32_t max_nss = 4095;           // 12-bit field

inline constexpr std::size_t feedback_fixed_len = 25;
inline constexpr std::size_t feedback_range_len = 6;
inline constexpr std::size_t feedback_repaired_len = 4;
inline constexpr std::size_t max_feedback_ranges = 32;
inline constexpr std::size_t max_feedback_repaired = 32;

// The longest coded packet (kinds 1 to 3) of a stream of `symbol_size`-byte symbols: a source or
// retransmitted packet of the longest frame, or a repair packet of the most symbols.
constexpr std::size_t max_coded_packet_len(std::size_t symbol_size) {
    const std::size_t source = common_header_len + max_frame_len + esi_trailer_len;
    const std::size_t repair = repair_header_len + max_repair_symbols_per_packet * symbol_size;
    return source > repair ? source : repair;
}

// Source symbols of a frame of `frame_len` bytes once the 3-byte prefix is added.
constexpr std::uint64_t frame_symbol_count(std::uint64_t frame_len, std::uint64_t symbol_size) {
    return (frame_len + adu_prefix_len + symbol_size - 1) / symbol_size;
}

inline void put_u16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t get_u16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get_u32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Bytes 9 to 16 of a repair packet (the Repair FEC Payload ID of RFC 8681).
struct RepairPayloadId {
    std::uint16_t repair_key = 0;
    std::uint8_t dt = 0;     // 0 to 15
    std::uint16_t nss = 0;   // 0 to 4095
    std::uint32_t fss_esi = 0;
};
void write_repair_payload_id(std::uint8_t* out, const RepairPayloadId& id) noexcept;
RepairPayloadId read_repair_payload_id(const std::uint8_t* in) noexcept;

// out = [kind][stream_id][packet_number][body]. Reuses out's capacity.
void build_coded_packet(PacketKind kind, std::uint32_t stream_id, std::uint32_t packet_number,
                        std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out);

// A kind 1, 2 or 3 packet as a receiver sees it. The spans point into the packet.
struct CodedPacket {
    PacketKind kind = PacketKind::source;
    std::uint32_t stream_id = 0;
    std::uint32_t packet_number = 0;
    std::uint32_t first_esi = 0;
    std::uint32_t last_esi = 0;                   // first + symbols - 1, modulo 2^32
    std::span<const std::uint8_t> frame;          // kinds 1 and 3
    RepairPayloadId repair;                       // kind 2
    std::uint32_t repair_symbol_count = 0;        // kind 2
    std::span<const std::uint8_t> repair_symbols; // kind 2: repair_symbol_count x symbol_size
};

// Receiver validation for `symbol_size` E and `window_symbols` W. 0 and `out` filled, or -1
// (malformed; `out` unspecified).
[[nodiscard]] std::int32_t parse_coded_packet(std::span<const std::uint8_t> packet, std::uint32_t symbol_size,
                                              std::uint32_t window_symbols, CodedPacket& out) noexcept;

struct FeedbackRange {
    std::uint32_t first = 0;  // first packet number
    std::uint16_t count = 0;  // consecutive packet numbers
};

struct Feedback {
    std::uint32_t stream_id = 0;
    std::uint32_t largest_received = 0;
    std::uint32_t ack_delay_us = 0;
    std::uint32_t received_count = 0;
    std::uint32_t next_expected = 0;
    std::uint16_t max_gap = 0;
    std::uint8_t range_count = 0;     // 0 to 32
    std::uint8_t repaired_count = 0;  // 0 to 32
    FeedbackRange ranges[max_feedback_ranges];
    std::uint32_t repaired[max_feedback_repaired];
};

constexpr std::size_t feedback_length(std::size_t ranges, std::size_t repaired) {
    return feedback_fixed_len + feedback_range_len * ranges + feedback_repaired_len * repaired;
}

// Writes `fb` (counts above 32 are cut to 32) into out, which must hold
// feedback_length(counts) bytes. Returns the bytes written.
std::size_t write_feedback(const Feedback& fb, std::uint8_t* out) noexcept;

// Sender validation against its own stream identifier: 0 and `out` filled; -1 malformed;
// 6 another stream. `out` is written only on 0.
[[nodiscard]] std::int32_t parse_feedback(std::span<const std::uint8_t> packet, std::uint32_t own_stream_id,
                                          Feedback& out) noexcept;

}  // namespace mirantel::linkcoding
