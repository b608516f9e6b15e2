/*
 * Converts coded packets and feedback between structs and wire bytes. A coded packet is a common
 * header of kind, stream id and packet number, followed by a body that parse_coded_packet hands to
 * the source or repair parser. Parsers check lengths before reading the fields they cover. The
 * parsed frame and repair symbols are views into the received packet, so that buffer must outlive
 * them.
 */
#include "linkcoding/packet.h"

#include <algorithm>

#include "linkcoding/rlc.h"

namespace mirantel::linkcoding {

// dt takes the upper four bits of byte 2 and nss the twelve bits after it: dt = 5 with nss = 0x123
// gives 0x51, 0x23. Higher bits are dropped silently, so callers must keep dt at most 15 and nss
// at most 4095.
void write_repair_payload_id(std::uint8_t* out, const RepairPayloadId& id) noexcept {
    put_u16(out, id.repair_key);
    out[2] = static_cast<std::uint8_t>(((id.dt & 0x0F) << 4) | ((id.nss >> 8) & 0x0F));
    out[3] = static_cast<std::uint8_t>(id.nss);
    put_u32(out + 4, id.fss_esi);
}

RepairPayloadId read_repair_payload_id(const std::uint8_t* in) noexcept {
    RepairPayloadId id;
    id.repair_key = get_u16(in);
    id.dt = static_cast<std::uint8_t>(in[2] >> 4);
    id.nss = static_cast<std::uint16_t>(((in[2] & 0x0F) << 8) | in[3]);
    id.fss_esi = get_u32(in + 4);
    return id;
}

// Replaces the contents of out and reuses its capacity where possible. body must not point into
// out, because the resize may move the storage and the header overwrites its start.
void build_coded_packet(PacketKind kind, std::uint32_t stream_id, std::uint32_t packet_number,
                        std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out) {
    out.resize(common_header_len + body.size());
    out[0] = static_cast<std::uint8_t>(kind);
    put_u32(out.data() + 1, stream_id);
    put_u32(out.data() + 5, packet_number);
    std::copy(body.begin(), body.end(), out.begin() + common_header_len);
}

namespace {

std::int32_t parse_source(std::span<const std::uint8_t> payload, std::uint32_t symbol_size,
                          std::uint32_t window_symbols, CodedPacket& out) noexcept {
    if (payload.size() < esi_trailer_len) return RLC_INVALID;
    // The ESI is stored behind the frame, so the frame length is whatever precedes the trailer.
    const std::size_t frame_len = payload.size() - esi_trailer_len;
    if (frame_len > max_frame_len) return RLC_INVALID;
    const std::uint64_t symbols = frame_symbol_count(frame_len, symbol_size);
    if (symbols > window_symbols) return RLC_INVALID;
    out.frame = payload.first(frame_len);
    out.first_esi = get_u32(payload.data() + frame_len);
    // ESIs wrap modulo 2^32: a first ESI of 0xFFFFFFFF with two symbols ends at 0, so last_esi can
    // be numerically below first_esi.
    out.last_esi = out.first_esi + static_cast<std::uint32_t>(symbols) - 1;
    return RLC_OK;
}

std::int32_t parse_repair(std::span<const std::uint8_t> payload, std::uint32_t symbol_size,
                          std::uint32_t window_symbols, CodedPacket& out) noexcept {
    if (payload.size() < std::size_t{symbol_size} + repair_payload_id_len) return RLC_INVALID;
    const std::size_t symbol_bytes = payload.size() - repair_payload_id_len;
    // The packet carries no symbol count; it follows from the length, which must be a whole
    // multiple. With 100-byte symbols, 300 bytes after the id mean k = 3 and 250 are rejected.
    if (symbol_bytes % symbol_size != 0) return RLC_INVALID;
    const std::size_t k = symbol_bytes / symbol_size;
    if (k < 1 || k > max_repair_symbols_per_packet) return RLC_INVALID;
    out.repair = read_repair_payload_id(payload.data());
    if (out.repair.nss == 0 || out.repair.nss > window_symbols) return RLC_INVALID;
    out.repair_symbol_count = static_cast<std::uint32_t>(k);
    out.repair_symbols = payload.subspan(repair_payload_id_len);
    out.first_esi = out.repair.fss_esi;
    // The range is inclusive, so fss_esi = 10 with nss = 4 covers 10 to 13. Rejecting nss = 0
    // above keeps the end from falling before the start.
    out.last_esi = out.repair.fss_esi + out.repair.nss - 1;
    return RLC_OK;
}

}  // namespace

std::int32_t parse_coded_packet(std::span<const std::uint8_t> packet, std::uint32_t symbol_size,
                                std::uint32_t window_symbols, CodedPacket& out) noexcept {
    // A header without a body is rejected too, and a zero symbol_size must stop here because
    // parse_repair divides by it.
    if (packet.size() <= common_header_len || symbol_size == 0) return RLC_INVALID;
    const std::uint8_t kind = packet[0];
    if (kind < 1 || kind > 3) return RLC_INVALID;
    // From here on out is overwritten, so after a later failure it may be partly filled and is
    // meaningful only with RLC_OK.
    out = CodedPacket{};
    out.kind = static_cast<PacketKind>(kind);
    out.stream_id = get_u32(packet.data() + 1);
    out.packet_number = get_u32(packet.data() + 5);
    const auto payload = packet.subspan(common_header_len);
    if (out.kind == PacketKind::repair) return parse_repair(payload, symbol_size, window_symbols, out);
    return parse_source(payload, symbol_size, window_symbols, out);
}

// out must have room for feedback_length(n, m) bytes, which is also the return value. Counts above
// the maxima are cut, so entries beyond them are not sent.
std::size_t write_feedback(const Feedback& fb, std::uint8_t* out) noexcept {
    const std::size_t n = std::min<std::size_t>(fb.range_count, max_feedback_ranges);
    const std::size_t m = std::min<std::size_t>(fb.repaired_count, max_feedback_repaired);
    out[0] = static_cast<std::uint8_t>(PacketKind::feedback);
    put_u32(out + 1, fb.stream_id);
    put_u32(out + 5, fb.largest_received);
    put_u32(out + 9, fb.ack_delay_us);
    put_u32(out + 13, fb.received_count);
    put_u32(out + 17, fb.next_expected);
    put_u16(out + 21, fb.max_gap);
    out[23] = static_cast<std::uint8_t>(n);
    out[24] = static_cast<std::uint8_t>(m);
    std::uint8_t* p = out + feedback_fixed_len;
    for (std::size_t i = 0; i < n; ++i, p += feedback_range_len) {
        put_u32(p, fb.ranges[i].first);
        put_u16(p + 4, fb.ranges[i].count);
    }
    for (std::size_t i = 0; i < m; ++i, p += feedback_repaired_len) put_u32(p, fb.repaired[i]);
    return feedback_length(n, m);
}

std::int32_t parse_feedback(std::span<const std::uint8_t> packet, std::uint32_t own_stream_id,
                            Feedback& out) noexcept {
    if (packet.size() < feedback_fixed_len || packet[0] != static_cast<std::uint8_t>(PacketKind::feedback)) {
        return RLC_INVALID;
    }
    const std::uint8_t* p = packet.data();
    const std::size_t n = p[23];
    const std::size_t m = p[24];
    // Bounding n and m protects the copy loops below, and the exact length match rejects both
    // truncated packets and trailing bytes.
    if (n > max_feedback_ranges || m > max_feedback_repaired || packet.size() != feedback_length(n, m)) {
        return RLC_INVALID;
    }
    // Checked after the shape, so a malformed packet is RLC_INVALID whatever its stream. out is
    // still untouched at this point, so neither error changes it.
    if (get_u32(p + 1) != own_stream_id) return RLC_STALE;
    out.stream_id = own_stream_id;
    out.largest_received = get_u32(p + 5);
    out.ack_delay_us = get_u32(p + 9);
    out.received_count = get_u32(p + 13);
    out.next_expected = get_u32(p + 17);
    out.max_gap = get_u16(p + 21);
    out.range_count = static_cast<std::uint8_t>(n);
    out.repaired_count = static_cast<std::uint8_t>(m);
    const std::uint8_t* q = p + feedback_fixed_len;
    for (std::size_t i = 0; i < n; ++i, q += feedback_range_len) out.ranges[i] = {get_u32(q), get_u16(q + 4)};
    for (std::size_t i = 0; i < m; ++i, q += feedback_repaired_len) out.repaired[i] = get_u32(q);
    return RLC_OK;
}

}  // namespace mirantel::linkcoding
