// What an authentic transport packet does to its session: address roaming, liveness, the
// removal of older sessions of the same client (ghosts), then dispatch by type.
#include <vector>

#include "proto/transport.h"
#include "server/engine_impl.h"

namespace mirantel {

// Follows the client to a new address. Returns false when the packet must be dropped because
// the new IP is at its limit; `roamed` tells whether the IP changed.
bool Engine::Impl::roam(Session& session, const SocketAddress& from, std::int64_t now, bool& roamed,
                        IpAddress& old_ip) {
    if (from.ip == session.peer.ip) {
        session.peer = from;
        return true;
    }
    if (const std::uint64_t count = ip_count(from.ip); count >= per_ip_limit) {
        ++counters.limit_drops;
        if (diag::would_emit(logger, LogLevel::warn)) {
            raise(now, LogLevel::warn, diag::Domain::net, diag::EventCode::PER_IP_LIMIT, session.cid, count,
                  digest(from.ip), "roam_ip_limit");
        }
        return false;
    }
    old_ip = session.peer.ip;
    uncount_ip(old_ip);
    count_ip(from.ip);
    session.peer = from;
    roamed = true;
    return true;
}

void Engine::Impl::remove_ghosts(Session& session, std::int64_t now, std::vector<OutgoingPacket>& out) {
    for (const std::uint32_t cid : cids_of_client(session.static_key, session.cid)) {
        const auto it = sessions.find(cid);
        if (it != sessions.end() && move_membership(it->second, session)) {
            // The room keeps its member under the new cid: no leave, no join, no RoomState.
            const IpAddress ip = it->second.peer.ip;
            erase_session(it);
            uncount_ip(ip);
        } else {
            close(cid, now, out);
        }
        closed_cids.push_back(cid);
    }
}

void Engine::Impl::send_transport(Session& session, OuterType type, std::span<const std::uint8_t> plaintext,
                                  std::vector<OutgoingPacket>& out) {
    OutgoingPacket& pkt = out.emplace_back();
    if (!seal_transport(session.keys, type, plaintext, pkt.bytes)) {
        out.pop_back();   // that one packet is lost; the session stays
        return;
    }
    pkt.cid = session.cid;
    pkt.destination = session.peer;
    pkt.via_tcp = session.via_tcp;
}

void Engine::Impl::on_authentic(Session& session, OuterType type, const SocketAddress& from, bool via_tcp,
                                std::size_t plaintext_len, std::int64_t now, std::vector<OutgoingPacket>& out) {
    bool roamed = false;
    IpAddress old_ip;
    if (from != session.peer && !via_tcp && !session.via_tcp) {
        if (!roam(session, from, now, roamed, old_ip)) return;
    }
    session.last_rx = now;
    session.probe_pending = false;
    if (roamed && diag::would_emit(logger, LogLevel::info)) {
        raise(now, LogLevel::info, diag::Domain::net, diag::EventCode::UDP_ROAM_MIGRATE, session.cid, digest(old_ip),
              digest(from.ip), "udp_roam");
    }
    if (session.ghost_check_pending) {
        session.ghost_check_pending = false;
        remove_ghosts(session, now, out);
    }

    switch (type) {
    case OuterType::Keepalive:
        send_transport(session, OuterType::Keepalive, {}, out);
        break;
    case OuterType::Control:
        handle_control(session, std::span(scratch).first(plaintext_len), now, out);
        break;
    case OuterType::Voice:
        on_voice(session, std::span(scratch).first(plaintext_len), now, out);
        break;
    case OuterType::LinkFeedback:
        on_link_feedback(session, std::span(scratch).first(plaintext_len), now, out);
        break;
    case OuterType::HandshakeInit:
    case OuterType::HandshakeResponse:
    case OuterType::CookieReply:
        break;
    }
}

}  // namespace mirantel
