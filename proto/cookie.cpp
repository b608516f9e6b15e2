/*
 * Derives keys from the server's public key, computes and checks the two handshake MACs, and seals
 * and opens cookie replies. The server side stores no issued cookie: it recomputes one from its
 * secret, the sender's IP and the time period, both to send it and to check a MAC2. A reply is
 * encrypted with the init's MAC1 as associated data, so the client must present that same MAC1 to
 * open it. The recovered cookie then keys MAC2.
 */
#include "proto/cookie.h"

#include <algorithm>

#include "platform/time_math.h"
#include "proto/handshake.h"

namespace mirantel {

namespace {

// Each label separates one use of the hash from the others, so equal inputs give unrelated
// outputs. Both ends must use the same bytes, so changing a label breaks interoperability.
constexpr std::string_view label_mac1 = "MR1-MAC1";
constexpr std::string_view label_mac2 = "MR1-MAC2";
constexpr std::string_view label_cookie = "MR1-COOKIE";
constexpr std::string_view label_cookie_key = "MR1-COOKIE-KEY";
constexpr std::string_view label_cookie_msg = "MR1-COOKIE-MSG";

crypto::Digest32 labelled_hash(std::string_view label, const crypto::Key32& key) noexcept {
    crypto::Blake2b b(32);
    b.update(crypto::as_bytes(label));
    b.update(key);
    crypto::Digest32 out;
    (void)b.final(out);
    return out;
}

// K2b-256(cookie key, "MR1-COOKIE-MSG" || nonce): the key of one reply.
crypto::SecretKey cookie_message_key(const crypto::Digest32& cookie_key, std::span<const std::uint8_t> nonce) noexcept {
    crypto::Blake2b b(32, cookie_key);
    b.update(crypto::as_bytes(label_cookie_msg));
    b.update(nonce);
    crypto::SecretKey key;
    (void)b.final(key.span());
    return key;
}

// The cipher nonce can stay constant because the reply's own nonce is hashed into the key;
// repeating a reply nonce would repeat the key and nonce pair.
constexpr std::array<std::uint8_t, crypto::aead_nonce_len> zero_nonce{};

}  // namespace

crypto::Digest32 mac1_key(const crypto::Key32& server_public) noexcept { return labelled_hash(label_mac1, server_public); }

crypto::Digest32 cookie_key(const crypto::Key32& server_public) noexcept {
    return labelled_hash(label_cookie_key, server_public);
}

Mac compute_mac1(const crypto::Digest32& key, std::span<const std::uint8_t> covered) noexcept {
    Mac mac{};
    (void)crypto::blake2b_keyed(mac, key, covered);
    return mac;
}

bool check_mac1(const crypto::Digest32& key, std::span<const std::uint8_t> message, std::size_t mac1_offset) noexcept {
    // Must come first: taking first() or subspan() past the end of a span is undefined.
    if (message.size() < mac1_offset + mac_len) return false;
    const Mac expected = compute_mac1(key, message.first(mac1_offset));
    return crypto::equal_ct(expected, message.subspan(mac1_offset, mac_len));
}

Mac compute_mac2(const Cookie& cookie, std::span<const std::uint8_t> covered) noexcept {
    crypto::Secret<32> key;
    // The cookie fills just 16 of the 32 key bytes, yet the whole key is hashed, so the other half
    // must be zero on both sides for the MACs to agree.
    std::copy(cookie.begin(), cookie.end(), key.data());
    crypto::Blake2b b(mac_len, key.span());
    b.update(crypto::as_bytes(label_mac2));
    b.update(covered);
    Mac mac{};
    (void)b.final(mac);
    return mac;
}

std::int64_t cookie_period(std::int64_t now) noexcept { return now / cookie_period_us; }

CookieChecker::CookieChecker(const crypto::SecretKey& cookie_secret, const crypto::Key32& server_public) noexcept
    : secret_(cookie_secret), cookie_key_(mirantel::cookie_key(server_public)) {}

Cookie CookieChecker::cookie(const IpAddress& ip, std::int64_t now, std::int64_t slot) const noexcept {
    std::array<std::uint8_t, 8> period{};
    // With now = 250 s the period is 2, so slot -1 hashes 1. During the first period slot -1 gives
    // -1, which the cast turns into a well-defined all-ones value.
    store_be64(period.data(), static_cast<std::uint64_t>(add_us(cookie_period(now), slot)));
    crypto::Blake2b b(cookie_len, secret_.span());
    b.update(crypto::as_bytes(label_cookie));
    // Takes just the bytes the address uses, and no port, so a client keeps its cookie when its
    // port changes.
    b.update(std::span(ip.bytes.data(), ip.length()));
    b.update(period);
    Cookie c{};
    (void)b.final(c);
    return c;
}

bool CookieChecker::check_mac2(std::span<const std::uint8_t> init, const IpAddress& ip, std::int64_t now) const noexcept {
    if (init.size() != init_len) return false;
    const auto covered = init.first(init_mac2_off);
    const auto received = init.subspan(init_mac2_off, mac_len);
    // Both periods are always computed so the time taken does not tell which one matched.
    const bool current = crypto::equal_ct(compute_mac2(cookie(ip, now, 0), covered), received);
    // Accepting the previous period keeps a fresh cookie usable across a boundary: one issued at
    // 119 s (period 0) still matches at 121 s (period 1) and stops matching at 240 s. A cookie
    // therefore lasts between 120 and 240 s.
    const bool previous = crypto::equal_ct(compute_mac2(cookie(ip, now, -1), covered), received);
    return current || previous;
}

ProtoResult<CookieReplyBytes> CookieChecker::make_cookie_reply(std::span<const std::uint8_t> init, const IpAddress& ip,
                                                               std::int64_t now, const CookieNonce& nonce) const noexcept {
    if (init.size() != init_len) return ProtocolError::invalid_input("handshake init size");
    const auto init_mac1 = init.subspan(init_mac1_off, mac_len);
    const Cookie plain = cookie(ip, now, 0);
    const crypto::SecretKey key = cookie_message_key(cookie_key_, nonce);

    // Zero-filled, so bytes 1 and 2, between the type and the nonce, go out as zero.
    CookieReplyBytes reply{};
    reply[0] = static_cast<std::uint8_t>(OuterType::CookieReply);
    std::copy(nonce.begin(), nonce.end(), reply.begin() + cookie_reply_nonce_off);
    const auto sealed = std::span(reply).subspan(cookie_reply_cookie_off, cookie_len + crypto::aead_tag_len);
    if (!crypto::aead_seal(sealed, key, zero_nonce, init_mac1, plain)) {
        return ProtocolError::of(ProtocolErrorKind::CryptoFailure);
    }
    std::copy(init_mac1.begin(), init_mac1.begin() + 4, reply.begin() + cookie_reply_match_off);
    return reply;
}

std::optional<Cookie> open_cookie_reply(std::span<const std::uint8_t> reply, const crypto::Digest32& cookie_key,
                                        const Mac& init_mac1) noexcept {
    if (reply.size() != cookie_reply_len || reply[0] != static_cast<std::uint8_t>(OuterType::CookieReply)) {
        return std::nullopt;
    }
    // A cheap filter that drops replies to other inits before any key is derived. Four bytes can
    // match by chance; the full MAC1 is bound by the tag check below.
    if (!crypto::equal_ct(reply.subspan(cookie_reply_match_off, 4), std::span(init_mac1).first(4))) {
        return std::nullopt;
    }
    const crypto::SecretKey key = cookie_message_key(cookie_key, reply.subspan(cookie_reply_nonce_off, cookie_nonce_len));
    Cookie cookie{};
    if (!crypto::aead_open(cookie, key, zero_nonce, init_mac1,
                           reply.subspan(cookie_reply_cookie_off, cookie_len + crypto::aead_tag_len))) {
        return std::nullopt;
    }
    return cookie;
}

}  // namespace mirantel
