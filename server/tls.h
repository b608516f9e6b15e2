// server/tls.h -- the TLS 1.3 side of the TCP fallback: a self-signed certificate made at every
// start, the shared server configuration, and one server session per connection.
//
// A TlsSession never touches a socket: ciphertext goes in through feed() and comes out through
// pending_output()/consume_output(), so the I/O thread decides when bytes move. One thread per
// session; the TlsConfig is shared read-only by all sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace mirantel {

inline constexpr std::size_t host_label_max = 32;
// Unprocessed ciphertext held for one session before more is read: one full TLS record
// (16384 + 256 + 5 bytes) must always fit, so a large record can complete.
inline constexpr std::size_t tls_input_limit = 17 * 1024;
// Encrypted output held for one session before it stops taking plaintext.
inline constexpr std::size_t tls_output_limit = 64 * 1024;

// TLS 1.3 named groups in the server's preference order.
inline constexpr std::uint16_t tls_group_secp384r1 = 0x0018;
inline constexpr std::uint16_t tls_group_x25519 = 0x001D;
inline constexpr std::uint16_t tls_group_secp256r1 = 0x0017;

// The server name reduced to a DNS label: ASCII letters, digits and '-' in order, at most 32;
// empty when nothing usable remains or it begins or ends with '-'.
std::string host_label(std::string_view server_name);

// Given the body of a ClientHello key_share extension, the group the server takes: the first of
// its own preference list that the client sent a key share for. None when the body is malformed
// or holds no share of ours.
std::optional<std::uint16_t> preferred_key_share_group(std::span<const std::uint8_t> key_share_body);

class TlsConfig {
public:
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;

    // The certificate in DER form (tests, diagnostics).
    std::vector<std::uint8_t> certificate_der() const;

    struct Impl;
    Impl& impl() const noexcept { return *impl_; }
    explicit TlsConfig(std::unique_ptr<Impl> impl) noexcept;

private:
    std::unique_ptr<Impl> impl_;
};

// Generates a fresh ECDSA P-256 key and self-signed certificate (SANs "localhost",
// "mirantel.local" and the host label of `server_name` when usable; valid 1975-01-01 to
// 4096-01-01; serial from SHA-256 of the public point) and the TLS 1.3-only configuration.
// Errors carry the TLS library's message.
platform::Result<std::shared_ptr<const TlsConfig>> build_tls_config(std::string_view server_name);

class TlsSession {
public:
    // Errors carry the TLS library's message.
    static platform::Result<std::unique_ptr<TlsSession>> create(const std::shared_ptr<const TlsConfig>& config);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Whether more ciphertext should be read from the socket: no undelivered plaintext, no
    // close_notify yet, room for input, and no handshake output waiting to be written.
    bool wants_read() const noexcept;
    // Hands received ciphertext over and advances the handshake. False on a TLS error (the
    // connection must be dropped) or when the input limit would be passed.
    [[nodiscard]] bool feed(std::span<const std::uint8_t> ciphertext) noexcept;
    // Decrypted application data, at most into.size() bytes. Returns the count, or nullopt on a
    // TLS error.
    std::optional<std::size_t> take_plaintext(std::span<std::uint8_t> into) noexcept;
    // True once the peer's close_notify was seen.
    bool peer_closed() const noexcept;
    // The handshake is complete: application data may be sent.
    bool may_send_data() const noexcept;
    // The next ciphertext may hold a ClientHello, whose answer costs a key exchange and a
    // signature: the server has not yet sent its flight (or asked for a new hello).
    bool expects_client_hello() const noexcept;
    // Encrypts what it accepts of `plain`; 0 when the output limit is reached. nullopt on a TLS error.
    std::optional<std::size_t> write_plaintext(std::span<const std::uint8_t> plain) noexcept;

    // Ciphertext waiting to be written to the socket, and how much of it the socket took.
    std::span<const std::uint8_t> pending_output() const noexcept;
    void consume_output(std::size_t n) noexcept;

    struct Impl;

private:
    explicit TlsSession(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirantel
