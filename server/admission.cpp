// Admission: every check that costs nothing comes before MAC1, and MAC1 before any
// Diffie-Hellman work.
#include "server/admission.h"

#include <algorithm>
#include <utility>

#include "proto/link_pair.h"

namespace mirantel {

namespace {

bool padding_is_zero(std::span<const std::uint8_t> init) {
    const auto padding = init.subspan(init_padding_off);
    return std::all_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b == 0; });
}

Admitted decided(AdmissionStep step) {
    Admitted result;
    result.step = step;
    return result;
}

}  // namespace

Admission::Admission(const ServerOptions& options, const ServerIdentity& identity,
                     const crypto::SecretKey& cookie_secret, std::uint64_t ip_seed, std::uint64_t key_seed)
    : max_clients_(options.max_clients),
      per_ip_limit_(options.per_ip_limit),
      cookie_threshold_(options.cookie_threshold),
      timestamp_floor_(options.timestamp_floor),
      always_cookie_(options.always_cookie),
      server_private_(identity.x25519_private),
      initial_state_(handshake_initial_state(identity.x25519_public())),
      mac1_key_(mirantel::mac1_key(identity.x25519_public())),
      cookies_(cookie_secret, identity.x25519_public()),
      replay_cache_(key_seed),
      recent_inits_(ip_seed ^ key_seed),
      handshake_load_(options.handshake_load_threshold) {}

// Cookies are demanded by session count and also when handshakes come faster than the server
// wants to spend Diffie-Hellman work on, so that a flood from spoofed addresses gets only cheap
// CookieReplies. The TLS fallback has proved its address already.
bool Admission::cookie_demanded(bool via_tcp, std::size_t session_count, std::int64_t now) {
    return !via_tcp && (always_cookie_ || session_count >= cookie_threshold_ || handshake_load_.under_load(now));
}

void Admission::answer_with_cookie(Admitted& result, const SocketAddress& from, std::span<const std::uint8_t> init,
                                   std::int64_t now, const RandomSource& random) const {
    result.step = AdmissionStep::no_random;   // no reply, no count, no event
    CookieNonce nonce{};
    if (!random(nonce)) return;
    const auto reply = cookies_.make_cookie_reply(init, from.ip, now, nonce);
    if (!reply) return;
    std::copy(reply->begin(), reply->end(), result.answer.begin());
    result.answer_len = reply->size();
    result.step = AdmissionStep::cookie_sent;
}

Admitted Admission::admit(const SocketAddress& from, bool via_tcp, std::span<const std::uint8_t> init,
                          std::int64_t now, SessionTable& sessions, const RandomSource& random) {
    if (init.size() != init_len) return decided(AdmissionStep::bad_length);
    if (sessions.size() >= max_clients_) {
        Admitted full = decided(AdmissionStep::server_full);
        full.count = sessions.size();
        full.limit = max_clients_;
        return full;
    }
    if (const std::uint64_t count = sessions.ip_count(from.ip); count >= per_ip_limit_) {
        Admitted full = decided(AdmissionStep::address_full);
        full.count = count;
        return full;
    }
    const std::uint32_t cid = sessions.draw_cid();

    if (init[1] != 0 || !padding_is_zero(init) || !check_mac1(mac1_key_, init, init_mac1_off)) {
        return decided(AdmissionStep::noise_reject);
    }
    // The same bytes as an admitted init carry the same timestamp, so the timestamp rule below
    // would refuse them; deciding it here spares the Diffie-Hellman work.
    Mac mac1;
    std::copy_n(init.begin() + init_mac1_off, mac1.size(), mac1.begin());
    if (recent_inits_.seen(mac1, now)) return decided(AdmissionStep::replayed);
    // Asked before this init is counted: the rate it measures is that of the inits before it.
    const bool needs_cookie = cookie_demanded(via_tcp, sessions.size(), now);
    handshake_load_.note_init(now);
    if (needs_cookie && !cookies_.check_mac2(init, from.ip, now)) {
        Admitted result;
        answer_with_cookie(result, from, init, now, random);
        return result;
    }

    // -> e, es, s, ss, payload
    auto reading = read_handshake_init(initial_state_, server_private_, init);
    if (!reading) return decided(AdmissionStep::noise_reject);
    const crypto::Key32 client_static = reading->responder.remote_static();
    if (reading->timestamp < timestamp_floor_) return decided(AdmissionStep::below_floor);
    if (replay_cache_.is_replay(client_static, reading->timestamp, now)) return decided(AdmissionStep::replayed);
    replay_cache_.record(client_static, reading->timestamp, now);
    recent_inits_.record(mac1, now);

    // <- e, ee, se, payload
    crypto::SecretKey ephemeral;
    if (!random(ephemeral.span())) return decided(AdmissionStep::no_random);   // the client retries
    Session session;
    Admitted result;
    ResponseBytes response{};
    const ResponsePayload payload{cid, protocol_version, server_clock_seconds(now)};
    if (!write_handshake_response(reading->responder, ephemeral, payload, mac1_key_, response, session.keys)) {
        return decided(AdmissionStep::noise_reject);
    }
    if (!via_tcp) {
        // A UDP session codes its voice; without a pair there is no session, and no trace of it.
        auto link = LinkPair::create(default_link_mode);
        if (!link) return decided(AdmissionStep::no_random);
        session.link = std::move(link);
    }
    session.static_key = client_static;
    session.peer = from;
    session.path = from;   // the handshake was answered there
    session.cid = cid;
    session.last_rx = now;
    session.via_tcp = via_tcp;
    sessions.insert(std::move(session));

    result.step = AdmissionStep::admitted;
    result.cid = cid;
    result.answer = response;
    result.answer_len = response.size();
    return result;
}

}  // namespace mirantel
