// Admission: a HandshakeInit becomes a session, a CookieReply, or a counted refusal. Every check
// that costs nothing comes before MAC1, and MAC1 before any Diffie-Hellman work.
#include <algorithm>

#include "proto/cookie.h"
#include "proto/handshake.h"
#include "server/engine_impl.h"

namespace mirantel {

namespace {

bool padding_is_zero(std::span<const std::uint8_t> init) {
    const auto padding = init.subspan(init_padding_off);
    return std::all_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::uint32_t Engine::Impl::draw_cid() {
    // Terminates: the table holds at most max_clients ids, far fewer than 2^32 - 1.
    for (;;) {
        const std::uint32_t cid = next_cid;
        next_cid = next_cid == 0xFFFFFFFFu ? 1 : next_cid + 1;
        if (sessions.find(cid) == sessions.end()) return cid;
    }
}

bool Engine::Impl::send_cookie_reply(const SocketAddress& from, std::span<const std::uint8_t> init, std::int64_t now,
                                     std::vector<OutgoingPacket>& out) {
    CookieNonce nonce{};
    if (!random(nonce)) return false;   // no reply, no count, no event
    auto reply = cookies.make_cookie_reply(init, from.ip, now, nonce);
    if (!reply) return false;
    ++counters.cookie_replies_sent;
    if (diag::would_emit(logger, LogLevel::debug)) {
        raise(now, LogLevel::debug, diag::Domain::net, diag::EventCode::HS_COOKIE_SENT, 0, digest(from.ip), 0,
              "cookie_reply");
    }
    OutgoingPacket& pkt = out.emplace_back();
    pkt.bytes.assign(*reply);
    pkt.destination = from;
    pkt.via_tcp = false;
    return true;
}

PacketVerdict Engine::Impl::handle_init(const SocketAddress& from, bool via_tcp, std::span<const std::uint8_t> init,
                                        std::int64_t now, std::vector<OutgoingPacket>& out) {
    using diag::EventCode;
    constexpr auto failed = PacketVerdict::rejected(ProtocolErrorKind::AuthFailed);
    constexpr auto replayed = PacketVerdict::rejected(ProtocolErrorKind::ReplayDetected);
    constexpr auto no_random = PacketVerdict::rejected(ProtocolErrorKind::CryptoFailure);
    constexpr auto no_link = no_random;   // the same uncounted refusal
    constexpr auto limited = PacketVerdict::of(PacketOutcome::limited);
    if (init.size() != init_len) {
        reject(now, EventCode::HS_AUTH_FAIL, 0, from.ip, init.size(), "bad_init_len");
        return PacketVerdict::rejected(ProtocolErrorKind::InvalidWire);
    }
    if (sessions.size() >= max_clients) {
        ++counters.limit_drops;
        raise(now, LogLevel::warn, diag::Domain::srv, EventCode::OVERLOAD_DROP, 0, sessions.size(), max_clients,
              "max_clients");
        return limited;
    }
    if (const std::uint64_t count = ip_count(from.ip); count >= per_ip_limit) {
        ++counters.limit_drops;
        if (diag::would_emit(logger, LogLevel::warn)) {
            raise(now, LogLevel::warn, diag::Domain::net, EventCode::PER_IP_LIMIT, 0, count, digest(from.ip),
                  "per_ip_limit");
        }
        return limited;
    }
    // Cookies are demanded by session count and also when handshakes come faster than the
    // server wants to spend Diffie-Hellman work on, so that a flood from spoofed addresses gets
    // only cheap CookieReplies.
    const bool cookie_demanded =
        !via_tcp && (always_cookie || sessions.size() >= cookie_threshold || handshake_load.under_load(now));
    const std::uint32_t cid = draw_cid();

    if (init[1] != 0 || !padding_is_zero(init) || !check_mac1(mac1_key, init, init_mac1_off)) {
        reject(now, EventCode::HS_AUTH_FAIL, 0, from.ip, 0, "noise_reject");
        return failed;
    }
    // The same bytes as an admitted init carry the same timestamp, so the timestamp rule below
    // would refuse them; deciding it here spares the Diffie-Hellman work.
    Mac mac1;
    std::copy_n(init.begin() + init_mac1_off, mac1.size(), mac1.begin());
    if (recent_inits.seen(mac1, now)) {
        reject(now, EventCode::HS_REPLAY_DROP, 0, from.ip, 0, "ts_replay");
        return replayed;
    }
    if (cookie_demanded && !cookies.check_mac2(init, from.ip, now)) {
        return send_cookie_reply(from, init, now, out) ? PacketVerdict::of(PacketOutcome::cookie_sent) : no_random;
    }
    handshake_load.spend(now);

    // -> e, es, s, ss, payload
    auto reading = read_handshake_init(initial_state, server_private, init);
    if (!reading) {
        reject(now, EventCode::HS_AUTH_FAIL, 0, from.ip, 0, "noise_reject");
        return failed;
    }
    const crypto::Key32 client_static = reading->responder.remote_static();
    if (reading->timestamp < timestamp_floor) {
        reject(now, EventCode::HS_REPLAY_DROP, 0, from.ip, 0, "ts_floor");
        return replayed;
    }
    if (replay_cache.is_replay(client_static, reading->timestamp, now)) {
        reject(now, EventCode::HS_REPLAY_DROP, 0, from.ip, 0, "ts_replay");
        return replayed;
    }
    replay_cache.record(client_static, reading->timestamp, now);
    recent_inits.record(mac1, now);

    // <- e, ee, se, payload
    crypto::SecretKey ephemeral;
    if (!random(ephemeral.span())) return no_random;   // no response can be made; the client retries
    Session session;
    ResponseBytes response{};
    const ResponsePayload payload{cid, protocol_version, server_clock_seconds(now)};
    if (!write_handshake_response(reading->responder, ephemeral, payload, mac1_key, response, session.keys)) {
        reject(now, EventCode::HS_AUTH_FAIL, 0, from.ip, 0, "noise_reject");
        return failed;
    }

    if (!via_tcp) {
        // A UDP session codes its voice; without a pair there is no session, and no trace of it.
        auto link = LinkPair::create(default_link_mode);
        if (!link) return no_link;
        session.link = std::move(link);
    }
    session.static_key = client_static;
    session.peer = from;
    session.cid = cid;
    session.last_rx = now;
    session.via_tcp = via_tcp;
    insert_session(std::move(session));
    count_ip(from.ip);
    ++counters.handshakes_completed;
    if (diag::would_emit(logger, LogLevel::info)) {
        raise(now, LogLevel::info, diag::Domain::net, EventCode::HS_OK, cid, sessions.size(), digest(from.ip),
              via_tcp ? "tcp_tls" : "udp_rlc");
    }

    OutgoingPacket& pkt = out.emplace_back();
    pkt.bytes.assign(response);
    pkt.cid = cid;
    pkt.destination = from;
    pkt.via_tcp = via_tcp;
    return PacketVerdict::of(PacketOutcome::session_created, cid);
}

}  // namespace mirantel
