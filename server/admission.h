// server/admission.h -- the engine's door: a HandshakeInit becomes a session, a CookieReply, or a
// refusal. Admission owns what deciding that needs beyond the session table: the server's
// handshake keys, the cookie secret, the replay caches (timestamps per client key, and the MAC1
// of recently admitted inits) and the handshake load meter. It returns its decision and the
// answer to send; the engine counts, logs and queues from that. Touched only under the engine
// lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/address.h"
#include "proto/cookie.h"
#include "proto/crypto.h"
#include "proto/handshake.h"
#include "proto/noise.h"
#include "proto/replay.h"
#include "server/handshake_guard.h"
#include "server/identity.h"
#include "server/options.h"
#include "server/random_source.h"
#include "server/session_table.h"

namespace mirantel {

// What became of one HandshakeInit, cheapest checks first.
enum class AdmissionStep : std::uint8_t {
    admitted,       // a new session `cid`; `answer` is its HandshakeResponse
    cookie_sent,    // the init must first prove its address; `answer` is the CookieReply
    bad_length,     // not an init's size
    server_full,    // the server has max_clients sessions (`count` of `limit`)
    address_full,   // the sender's address has per_ip_limit sessions (`count`)
    noise_reject,   // reserved byte, padding, MAC1 or the Noise reading failed
    replayed,       // an admitted init again, or a timestamp not newer than the client's last
    below_floor,    // a timestamp below the configured floor
    no_random,      // the random source (or the cookie cipher, or the link pair) failed: no answer
};

struct Admitted {
    AdmissionStep step = AdmissionStep::noise_reject;
    std::uint32_t cid = 0;     // admitted
    std::uint64_t count = 0;   // server_full: sessions; address_full: sessions of the address
    std::uint64_t limit = 0;   // server_full
    std::array<std::uint8_t, response_len> answer{};
    std::size_t answer_len = 0;

    std::span<const std::uint8_t> answer_bytes() const noexcept { return std::span(answer).first(answer_len); }
};
static_assert(cookie_reply_len <= response_len, "a CookieReply fits the answer buffer");

class Admission {
public:
    Admission(const ServerOptions& options, const ServerIdentity& identity, const crypto::SecretKey& cookie_secret,
              std::uint64_t ip_seed, std::uint64_t key_seed);

    // Decides about one HandshakeInit from `from` (`via_tcp`: over the TLS fallback, which
    // never needs a cookie). An admitted client's session is inserted into `sessions`.
    Admitted admit(const SocketAddress& from, bool via_tcp, std::span<const std::uint8_t> init, std::int64_t now,
                   SessionTable& sessions, const RandomSource& random);

private:
    bool cookie_demanded(bool via_tcp, std::size_t session_count, std::int64_t now);
    void answer_with_cookie(Admitted& result, const SocketAddress& from, std::span<const std::uint8_t> init,
                            std::int64_t now, const RandomSource& random) const;

    std::uint64_t max_clients_;
    std::uint64_t per_ip_limit_;
    std::uint64_t cookie_threshold_;
    std::uint64_t timestamp_floor_;
    bool always_cookie_;

    crypto::SecretKey server_private_;
    noise::SymmetricState initial_state_;   // name, prologue and our static key already mixed in
    crypto::Digest32 mac1_key_;
    CookieChecker cookies_;
    HandshakeReplayCache replay_cache_;
    RecentInitFilter recent_inits_;
    HandshakeLoadMeter handshake_load_;
};

}  // namespace mirantel
