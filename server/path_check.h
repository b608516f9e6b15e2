// server/path_check.h -- checking a client's new address before the server sends there. A UDP
// session keeps a proved address (its path: where its handshake was answered, or where it last
// answered a challenge). When its authentic packets start coming from another IP address, the
// session follows them for its accounting at once, but everything it sends still goes to the
// path; the new address gets nothing but a challenge (a Keepalive with random bytes, proto/wire.h)
// until the client sends those bytes back from there. Authentic packets prove only that they
// were made with the session's keys, not where they came from: without the check, one forged
// source address would turn the relay's voice onto any host. What goes to an unproved address is
// bounded by what came from it, at most three times the bytes (QUIC's anti-amplification limit).
#pragma once

#include <cstdint>
#include <span>

#include "platform/address.h"
#include "proto/wire.h"

namespace mirantel {

// Bytes sent to an unproved address, at most this many times the bytes received from it.
inline constexpr std::uint64_t unproved_send_factor = 3;
// A challenge not answered after this long is sent again, up to max_path_challenges in all.
inline constexpr std::int64_t path_challenge_repeat_us = 1'000'000;
inline constexpr std::uint32_t max_path_challenges = 3;
// A check not answered this long after it began is given up: the session returns to its path.
inline constexpr std::int64_t path_check_lifetime_us = 3'000'000;
// Size of a challenge on the wire: the transport overhead and the challenge itself.
inline constexpr std::uint64_t path_challenge_packet_len = transport_overhead + path_challenge_len;

// The check of one new address.
struct PathCheck {
    SocketAddress address;            // where the session's latest packets come from
    PathChallenge challenge{};        // tag and random bytes the client must send back
    std::uint64_t bytes_in = 0;       // received from `address` since the check began
    std::uint64_t bytes_out = 0;      // sent to it
    std::int64_t started_at = 0;
    std::int64_t challenged_at = 0;   // of the latest challenge
    std::uint32_t challenges = 0;     // sent so far

    // A check of `address` with the challenge's random bytes.
    static PathCheck begin(const SocketAddress& address, std::span<const std::uint8_t, 8> random_bytes,
                           std::int64_t now) noexcept;
    // A challenge may go out now: one is owed (none sent yet, or the last one is unanswered for
    // path_challenge_repeat_us and fewer than max_path_challenges went), and it fits the budget.
    bool challenge_due(std::int64_t now) const noexcept;
    // A challenge went out.
    void challenged(std::int64_t now) noexcept;
    // The Keepalive plaintext answers this check's challenge.
    bool answered_by(std::span<const std::uint8_t> keepalive_plaintext) const noexcept;
    // The check has run path_check_lifetime_us without an answer.
    bool expired(std::int64_t now) const noexcept;
};

}  // namespace mirantel
