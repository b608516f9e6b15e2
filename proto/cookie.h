// proto/cookie.h -- the two handshake MACs and the cookie that proves a client's address.
// MAC1 (keyed with a hash of the server's public key) is checked on every HandshakeInit before
// any Diffie-Hellman work; MAC2 (keyed with a cookie bound to the sender's IP and a 120 s
// period) only while the server demands cookies. Every comparison is constant-time.
// All functions are pure; the server's cookie secret lives in a CookieChecker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/address.h"
#include "proto/crypto.h"
#include "proto/wire.h"

namespace mirantel {

inline constexpr std::size_t mac_len = 16;
inline constexpr std::size_t cookie_len = 16;
inline constexpr std::size_t cookie_nonce_len = 12;
inline constexpr std::int64_t cookie_period_us = 120'000'000;   // 120 s

// CookieReply layout (51 bytes).
inline constexpr std::size_t cookie_reply_len = 51;
inline constexpr std::size_t cookie_reply_nonce_off = 3;
inline constexpr std::size_t cookie_reply_cookie_off = 15;   // encrypted cookie, then its tag
inline constexpr std::size_t cookie_reply_match_off = 47;    // first 4 bytes of the init's MAC1
static_assert(cookie_reply_cookie_off + cookie_len + crypto::aead_tag_len == cookie_reply_match_off);
static_assert(cookie_reply_match_off + 4 == cookie_reply_len);

using Mac = std::array<std::uint8_t, mac_len>;
using Cookie = std::array<std::uint8_t, cookie_len>;
using CookieReplyBytes = std::array<std::uint8_t, cookie_reply_len>;
using CookieNonce = std::array<std::uint8_t, cookie_nonce_len>;

// B2b-256("MR1-MAC1" || server static public key).
crypto::Digest32 mac1_key(const crypto::Key32& server_public) noexcept;
// B2b-256("MR1-COOKIE-KEY" || server static public key).
crypto::Digest32 cookie_key(const crypto::Key32& server_public) noexcept;

// K2b-128(mac1_key, covered): `covered` is every byte before the MAC1 field.
Mac compute_mac1(const crypto::Digest32& key, std::span<const std::uint8_t> covered) noexcept;
// Recomputes the MAC1 of `message` over its first `mac1_offset` bytes and compares it with the
// 16 bytes stored there. False when the message is too short.
bool check_mac1(const crypto::Digest32& key, std::span<const std::uint8_t> message, std::size_t mac1_offset) noexcept;
// K2b-128(cookie || 16 zero bytes, "MR1-MAC2" || covered): covered = bytes 0..121 of the init.
Mac compute_mac2(const Cookie& cookie, std::span<const std::uint8_t> covered) noexcept;

// now / 120 s, rounding toward zero (signed 64-bit division).
std::int64_t cookie_period(std::int64_t now) noexcept;

// Server side: the cookie secret and the keys derived from the server's public key.
class CookieChecker {
public:
    CookieChecker(const crypto::SecretKey& cookie_secret, const crypto::Key32& server_public) noexcept;

    // cookie(IP, slot): K2b-128(secret, "MR1-COOKIE" || IP || BE64(period + slot)), the
    // addition saturating. slot 0 is the current period, -1 the previous one.
    Cookie cookie(const IpAddress& ip, std::int64_t now, std::int64_t slot) const noexcept;
    // True when the MAC2 of the 159-byte `init` matches the cookie of the current or the
    // previous period for `ip`.
    bool check_mac2(std::span<const std::uint8_t> init, const IpAddress& ip, std::int64_t now) const noexcept;
    // The CookieReply answering `init`, with `nonce` drawn by the caller from the random source.
    // Errors: CryptoFailure when the cipher fails; InvalidInput for a wrongly sized init.
    ProtoResult<CookieReplyBytes> make_cookie_reply(std::span<const std::uint8_t> init, const IpAddress& ip,
                                                    std::int64_t now, const CookieNonce& nonce) const noexcept;

private:
    crypto::SecretKey secret_;
    crypto::Digest32 cookie_key_;
};

// Client side: the cookie inside `reply`, opened with the MAC1 of the init it answers.
// nullopt for a wrong size or type, a MAC1 whose first bytes do not match, or a bad tag.
std::optional<Cookie> open_cookie_reply(std::span<const std::uint8_t> reply, const crypto::Digest32& cookie_key,
                                        const Mac& init_mac1) noexcept;

}  // namespace mirantel
