// proto/wire.h -- the outer packet: type byte, transport header, size limits, the protocol error
// vocabulary and the packet the engine queues for sending. Pure values; no state, no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "platform/address.h"
#include "platform/result.h"

namespace mirantel {

// ---- Sizes ---------------------------------------------------------------------------------
inline constexpr std::size_t mtu_cap = 1280;                  // no outer packet is longer
inline constexpr std::size_t transport_header_len = 10;       // type, reserved, cid, counter
inline constexpr std::size_t transport_tag_len = 16;
inline constexpr std::size_t transport_overhead = transport_header_len + transport_tag_len;
inline constexpr std::size_t min_transport_len = transport_overhead;
inline constexpr std::size_t max_transport_plaintext = mtu_cap - transport_overhead;
static_assert(max_transport_plaintext == 1254);

// ---- Outer type ----------------------------------------------------------------------------
enum class OuterType : std::uint8_t {
    HandshakeInit = 1,
    HandshakeResponse = 2,
    CookieReply = 3,
    Keepalive = 4,
    Voice = 16,
    LinkFeedback = 18,
    Control = 32,
};

// ---- Errors ---------------------------------------------------------------------------------
enum class ProtocolErrorKind : std::uint8_t {
    InvalidInput = 0,
    InvalidName = 1,
    InvalidWire = 2,
    AuthFailed = 3,
    ReplayDetected = 4,
    KeyExpired = 5,
    RatchetSkipExceeded = 6,
    RoomFull = 7,
    RevokedMember = 8,
    EpochConflict = 9,
    Unauthorized = 10,
    CryptoFailure = 11,
};

// One protocol error value. `message` is a static literal (InvalidInput, InvalidName,
// InvalidWire only); `current` is the room epoch (EpochConflict only).
struct ProtocolError {
    ProtocolErrorKind kind = ProtocolErrorKind::InvalidInput;
    const char* message = "";
    std::uint64_t current = 0;

    static ProtocolError invalid_input(const char* msg) { return {ProtocolErrorKind::InvalidInput, msg, 0}; }
    static ProtocolError invalid_name(const char* msg) { return {ProtocolErrorKind::InvalidName, msg, 0}; }
    static ProtocolError invalid_wire(const char* msg) { return {ProtocolErrorKind::InvalidWire, msg, 0}; }
    static ProtocolError epoch_conflict(std::uint64_t current) {
        return {ProtocolErrorKind::EpochConflict, "", current};
    }
    static ProtocolError of(ProtocolErrorKind kind) { return {kind, "", 0}; }

    friend bool operator==(const ProtocolError& a, const ProtocolError& b) noexcept;
};

// The variant name of a kind ("AuthFailed").
const char* kind_name(ProtocolErrorKind kind) noexcept;
// The text form: AuthFailed, InvalidName("name must not be empty"), EpochConflict { current: 7 }.
std::string to_string(const ProtocolError& error);

// A value or a ProtocolError; the error path never throws.
template <class T>
using ProtoResult = platform::Expected<T, ProtocolError>;

// Success or a ProtocolError.
class [[nodiscard]] ProtoStatus {
public:
    ProtoStatus() = default;
    ProtoStatus(ProtocolError error) : error_(error) {}   // NOLINT: implicit by design
    static ProtoStatus ok() { return {}; }
    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    const ProtocolError& error() const { return *error_; }

private:
    std::optional<ProtocolError> error_;
};

// Maps the first byte of a packet to its type; InvalidWire("unknown outer packet type") otherwise.
ProtoResult<OuterType> parse_outer_type(std::uint8_t byte) noexcept;

// ---- Transport header ------------------------------------------------------------------------
struct TransportHeader {
    std::uint8_t type = 0;        // raw byte: a received header may carry any value
    std::uint8_t reserved = 0;    // 0 on send; anything else is rejected on receive
    std::uint32_t cid = 0;
    std::uint32_t counter = 0;    // low 32 bits of the sender's packet counter
};

// Reads the first 10 bytes; the caller has checked that at least 10 are present.
TransportHeader read_transport_header(std::span<const std::uint8_t> packet) noexcept;
// Writes 10 bytes at the start of `out` (at least 10 long).
void write_transport_header(std::span<std::uint8_t> out, const TransportHeader& header) noexcept;

// Big-endian load/store helpers for wire integers.
inline std::uint16_t load_be16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(std::uint32_t{p[0]} << 8 | p[1]);
}
inline void store_be16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint64_t load_be64(const std::uint8_t* p) noexcept {
    return std::uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) noexcept {
    store_be32(p, static_cast<std::uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<std::uint32_t>(v));
}

// ---- Outgoing packets --------------------------------------------------------------------------
// The bytes of one outer packet, held inline (at most 1280) so queueing a packet never
// allocates. Reads like a byte container: data(), size(), span(), begin()/end().
class PacketBytes {
public:
    PacketBytes() = default;
    explicit PacketBytes(std::span<const std::uint8_t> from) noexcept { assign(from); }

    // Copies at most mtu_cap bytes.
    void assign(std::span<const std::uint8_t> from) noexcept {
        size_ = from.size() < mtu_cap ? from.size() : mtu_cap;
        if (size_ != 0) std::memcpy(bytes_.data(), from.data(), size_);
    }
    // Sets the length (at most mtu_cap) and exposes the bytes for writing.
    std::span<std::uint8_t> resize(std::size_t n) noexcept {
        size_ = n < mtu_cap ? n : mtu_cap;
        return {bytes_.data(), size_};
    }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {bytes_.data(), size_}; }
    const std::uint8_t* begin() const noexcept { return bytes_.data(); }
    const std::uint8_t* end() const noexcept { return bytes_.data() + size_; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

private:
    std::size_t size_ = 0;
    std::array<std::uint8_t, mtu_cap> bytes_;
};

// ---- Liveness probe ----------------------------------------------------------------------------
// A Keepalive that carries this one byte is the server asking whether the client is still there;
// the client answers with an empty Keepalive, which is also what a client sends on its own.
inline constexpr std::array<std::uint8_t, 1> liveness_probe_payload = {0x01};
constexpr bool is_liveness_probe(std::span<const std::uint8_t> keepalive_plaintext) noexcept {
    return !keepalive_plaintext.empty();
}

// ---- Path challenge ----------------------------------------------------------------------------
// A Keepalive that carries this tag and eight random bytes is the server checking that the client
// really receives at the address its latest packets came from: the client sends the same nine
// bytes back in a Keepalive. Until the answer comes the server sends that address nothing else,
// so a client that forges another host's address gets nothing sent there beyond the challenge.
inline constexpr std::uint8_t path_challenge_tag = 0x02;
inline constexpr std::size_t path_challenge_len = 9;
using PathChallenge = std::array<std::uint8_t, path_challenge_len>;
constexpr bool is_path_challenge(std::span<const std::uint8_t> keepalive_plaintext) noexcept {
    return keepalive_plaintext.size() == path_challenge_len && keepalive_plaintext[0] == path_challenge_tag;
}
// What a client puts in the Keepalive that answers one from the server: a challenge's own bytes,
// else nothing.
constexpr std::span<const std::uint8_t> keepalive_answer(std::span<const std::uint8_t> keepalive_plaintext) noexcept {
    return is_path_challenge(keepalive_plaintext) ? keepalive_plaintext : std::span<const std::uint8_t>{};
}

// What the engine queues for the runtime to send, in order.
struct OutgoingPacket {
    PacketBytes bytes;                  // the complete outer packet
    std::optional<std::uint32_t> cid;   // absent only for a CookieReply
    SocketAddress destination;          // UDP destination
    bool via_tcp = false;               // send on the TLS connection of that session instead
};

}  // namespace mirantel
