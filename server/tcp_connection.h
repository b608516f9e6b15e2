// server/tcp_connection.h -- one accepted connection of the TLS fallback and its limits.
// Owned by the I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/socket.h"
#include "server/tcp_frame.h"
#include "server/tls.h"

namespace mirantel {

inline constexpr std::size_t tcp_accepts_per_pass = 16;
inline constexpr std::size_t tcp_per_ip_limit = 16;
inline constexpr std::size_t tcp_total_limit = 512;
inline constexpr std::size_t tcp_unbound_limit = 128;
inline constexpr std::int64_t tcp_handshake_deadline_us = 5'000'000;
inline constexpr std::int64_t tcp_idle_deadline_us = 95'000'000;
inline constexpr std::size_t tcp_plaintext_per_pass = 2048;
inline constexpr std::size_t tcp_rx_limit = 65536;
inline constexpr std::size_t tcp_tx_limit = 65536;
inline constexpr std::size_t tcp_rx_compact_at = 4096;
inline constexpr std::size_t tcp_read_chunk = 4096;
inline constexpr std::size_t tcp_initial_buffer = 2048;
inline constexpr std::size_t tcp_writes_per_flush = 16;
// Reads handed to connections still in their TLS handshake, per pass: each may carry a
// ClientHello, which costs a key exchange and a signature (0.1 to 1.4 ms by the group).
inline constexpr std::size_t tcp_handshake_feeds_per_pass = 2;

// Bytes with a read position: appended at the back, consumed from the front, compacted by the
// owner's rule. Used for both the received plaintext and the frames waiting for encryption.
struct ByteQueue {
    std::vector<std::uint8_t> bytes;
    std::size_t consumed = 0;

    std::size_t pending() const noexcept { return bytes.size() - consumed; }
    std::span<const std::uint8_t> unread() const noexcept { return {bytes.data() + consumed, pending()}; }
    void append(std::span<const std::uint8_t> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
    // Empties the buffer when all is read; otherwise moves the unread part to the front once at
    // least `threshold` bytes were consumed.
    void compact(std::size_t threshold) {
        if (consumed == bytes.size()) {
            bytes.clear();
            consumed = 0;
        } else if (consumed >= threshold) {
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(consumed));
            consumed = 0;
        }
    }
};

struct TcpConnection {
    std::unique_ptr<TlsSession> tls;
    platform::TcpStream socket;
    ByteQueue rx_plain;
    ByteQueue tx_plain;
    bool bound = false;
    std::uint32_t cid = 0;
    bool first_frame_seen = false;
    bool end_of_stream = false;   // the socket reported end of stream
    bool closing = false;         // a send put it on the close list: its stream takes no more frames
    bool hello_waiting = false;   // passed over by a pass's ClientHello budget: goes first next time
    std::int64_t accepted_at_us = 0;
    std::int64_t last_activity_us = 0;
};

}  // namespace mirantel
