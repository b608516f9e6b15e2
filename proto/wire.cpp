/*
 * Gives protocol errors their equality, names and text, and converts outer-packet bytes to and
 * from typed values. On receipt, parse_outer_type settles which kind of packet a first byte
 * announces, while read_transport_header splits the ten header bytes into fields and
 * write_transport_header lays them out again at the same offsets. Integers go through the
 * big-endian helpers, so both directions agree whatever the host's byte order. Nothing here keeps
 * state, and the header functions leave length checks to their callers.
 */
#include "proto/wire.h"

#include <cstring>

namespace mirantel {

// Compares only the data that the kind carries, so a stray message on an AuthFailed value does not
// make two errors differ. Messages are compared by text, not address, and must not be null here.
bool operator==(const ProtocolError& a, const ProtocolError& b) noexcept {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case ProtocolErrorKind::InvalidInput:
    case ProtocolErrorKind::InvalidName:
    case ProtocolErrorKind::InvalidWire:
        return std::strcmp(a.message, b.message) == 0;
    case ProtocolErrorKind::EpochConflict:
        return a.current == b.current;
    default:
        return true;
    }
}

const char* kind_name(ProtocolErrorKind kind) noexcept {
    switch (kind) {
    case ProtocolErrorKind::InvalidInput: return "InvalidInput";
    case ProtocolErrorKind::InvalidName: return "InvalidName";
    case ProtocolErrorKind::InvalidWire: return "InvalidWire";
    case ProtocolErrorKind::AuthFailed: return "AuthFailed";
    case ProtocolErrorKind::ReplayDetected: return "ReplayDetected";
    case ProtocolErrorKind::KeyExpired: return "KeyExpired";
    case ProtocolErrorKind::RatchetSkipExceeded: return "RatchetSkipExceeded";
    case ProtocolErrorKind::RoomFull: return "RoomFull";
    case ProtocolErrorKind::RevokedMember: return "RevokedMember";
    case ProtocolErrorKind::EpochConflict: return "EpochConflict";
    case ProtocolErrorKind::Unauthorized: return "Unauthorized";
    case ProtocolErrorKind::CryptoFailure: return "CryptoFailure";
    }
    // Reached only when kind holds a value outside the enumerators, for example after a cast from
    // a raw byte.
    return "InvalidInput";
}

std::string to_string(const ProtocolError& error) {
    std::string text = kind_name(error.kind);
    switch (error.kind) {
    case ProtocolErrorKind::InvalidInput:
    case ProtocolErrorKind::InvalidName:
    case ProtocolErrorKind::InvalidWire:
        text += "(\"";
        // Appending a null pointer to a std::string is undefined, so a null message prints as an
        // empty one.
        text += error.message != nullptr ? error.message : "";
        text += "\")";
        break;
    case ProtocolErrorKind::EpochConflict:
        text += " { current: " + std::to_string(error.current) + " }";
        break;
    default:
        break;
    }
    return text;
}

ProtoResult<OuterType> parse_outer_type(std::uint8_t byte) noexcept {
    switch (byte) {
    case 1: return OuterType::HandshakeInit;
    case 2: return OuterType::HandshakeResponse;
    case 3: return OuterType::CookieReply;
    case 4: return OuterType::Keepalive;
    case 16: return OuterType::Voice;
    case 18: return OuterType::LinkFeedback;
    case 32: return OuterType::Control;
    // Gaps between the listed values, such as 5 or 17, end here, so no unlisted enumerator gets
    // out.
    default: return ProtocolError::invalid_wire("unknown outer packet type");
    }
}

TransportHeader read_transport_header(std::span<const std::uint8_t> packet) noexcept {
    TransportHeader h;
    h.type = packet[0];
    h.reserved = packet[1];
    h.cid = load_be32(packet.data() + 2);
    h.counter = load_be32(packet.data() + 6);
    return h;
}

void write_transport_header(std::span<std::uint8_t> out, const TransportHeader& header) noexcept {
    out[0] = header.type;
    out[1] = header.reserved;
    store_be32(out.data() + 2, header.cid);
    store_be32(out.data() + 6, header.counter);
}

}  // namespace mirantel
