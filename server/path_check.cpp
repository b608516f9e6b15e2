/*
 * Keeps the state of one address check: begin sets the challenge, challenge_due asks whether to
 * send it, challenged must follow each sending to keep the budget true, and answered_by or expired
 * ends the check.
 */
#include "server/path_check.h"

#include <algorithm>

#include "platform/time_math.h"
#include "proto/crypto.h"

namespace mirantel {

PathCheck PathCheck::begin(const SocketAddress& address, std::span<const std::uint8_t, 8> random_bytes,
                           std::int64_t now) noexcept {
    PathCheck check;
    check.address = address;
    check.challenge[0] = path_challenge_tag;
    std::copy(random_bytes.begin(), random_bytes.end(), check.challenge.begin() + 1);
    check.started_at = now;
    return check;
}

bool PathCheck::challenge_due(std::int64_t now) const noexcept {
    if (challenges >= max_path_challenges) return false;
    // challenged_at means nothing before the first challenge, hence the count test.
    if (challenges > 0 && elapsed_us(now, challenged_at) < path_challenge_repeat_us) return false;
    // The packet about to go counts too: if it were 40 bytes, 14 received bytes (budget 42) would
    // allow one.
    return bytes_out + path_challenge_packet_len <= unproved_send_factor * bytes_in;
}

void PathCheck::challenged(std::int64_t now) noexcept {
    ++challenges;
    challenged_at = now;
    bytes_out += path_challenge_packet_len;
}

bool PathCheck::answered_by(std::span<const std::uint8_t> keepalive_plaintext) const noexcept {
    return keepalive_plaintext.size() == challenge.size() &&
           crypto::equal_ct(keepalive_plaintext, std::span<const std::uint8_t>(challenge));
}

bool PathCheck::expired(std::int64_t now) const noexcept {
    return elapsed_us(now, started_at) >= path_check_lifetime_us;
}

}  // namespace mirantel
