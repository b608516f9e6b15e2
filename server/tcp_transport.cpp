#include "server/tcp_transport.h"

#include <algorithm>

#include "platform/time_math.h"
#include "server/limit_key.h"

namespace mirantel {
namespace {

constexpr std::uint8_t handshake_init_type = static_cast<std::uint8_t>(OuterType::HandshakeInit);

}  // namespace

TcpTransport::TcpTransport(platform::TcpListener listener, std::shared_ptr<const TlsConfig> tls_config,
                           std::shared_ptr<IoEngine> engine, std::vector<OutgoingPacket>& out_queue,
                           TcpSettings settings)
    : listener_(std::move(listener)),
      tls_config_(std::move(tls_config)),
      engine_(std::move(engine)),
      out_queue_(out_queue),
      rates_(settings.admission),
      admission_(settings.admission),
      events_(std::move(settings.logger)) {}

TcpTransport::~TcpTransport() = default;

// Reads and clears in one step, so each call reports only the work done since the call before.
bool TcpTransport::take_busy() noexcept {
    bool b = busy_;
    busy_ = false;
    return b;
}

// The pointer holds only until that connection is closed, as closing erases the map entry.
const TcpConnection* TcpTransport::find(const SocketAddress& peer) const {
    auto it = connections_.find(peer);
    return it == connections_.end() ? nullptr : &it->second;
}

// ---- accepting -------------------------------------------------------------------------------

TcpTransport::Admission TcpTransport::may_accept(const SocketAddress& peer) const {
    std::size_t same_ip = 0, unbound = 0;
    for (const auto& [addr, c] : connections_) {
        if (same_limit_key(addr.ip, peer.ip)) ++same_ip;
        if (!c.bound) ++unbound;
    }
    if (same_ip >= tcp_per_ip_limit || connections_.size() >= tcp_total_limit) return {false, std::nullopt};
    if (unbound < tcp_unbound_limit) return {true, std::nullopt};
    // Every handshake slot is taken. Refusing newcomers would let a few addresses that open
    // silent connections lock every honest client out; instead the newcomer takes the slot of
    // the oldest handshake of the address holding the most slots, so a flood from few addresses
    // only ever displaces itself.
    std::unordered_map<IpAddress, std::size_t, IpAddressHash> per_ip;
    for (const auto& [addr, c] : connections_) {
        if (!c.bound) ++per_ip[limit_key(addr.ip)];
    }
    std::optional<SocketAddress> victim;
    std::size_t victim_share = 0;
    std::int64_t victim_age = 0;
    for (const auto& [addr, c] : connections_) {
        if (c.bound) continue;
        const std::size_t share = per_ip[limit_key(addr.ip)];
        if (!victim || share > victim_share || (share == victim_share && c.accepted_at_us < victim_age)) {
            victim = addr;
            victim_share = share;
            victim_age = c.accepted_at_us;
        }
    }
    return {victim.has_value(), victim};
}

void TcpTransport::accept_connections(std::int64_t now) {
    for (std::size_t i = 0; i < tcp_accepts_per_pass; ++i) {
        platform::AcceptedStream accepted;
        if (listener_.accept(accepted).status != platform::IoStatus::ok) return;
        busy_ = true;
        // Refused connections are closed before any TLS byte is exchanged. The rates count
        // every new connection, also one the limits below refuse: a flooder at its connection
        // limit still spends its tokens, and its refusals are reported as rate refusals.
        if (const TlsAdmit rate = admission_.admit(accepted.peer.ip, now); rate != TlsAdmit::admitted) {
            refuse_by_rate(rate, accepted.peer, now);
            continue;
        }
        const Admission admission = may_accept(accepted.peer);
        if (!admission.accept) continue;
        if (admission.evict) close_one(*admission.evict, now);
        (void)accepted.stream.set_nodelay(true);   // small voice frames leave at once
        if (!accepted.stream.set_nonblocking(true)) continue;
        auto tls = TlsSession::create(tls_config_);
        if (!tls) continue;
        // A newer connection from the same address and port replaces the old one. The old
        // connection's session goes with it, as with any other close: left in the engine it
        // would still be addressed to this peer and take the new connection over.
        if (connections_.contains(accepted.peer)) close_one(accepted.peer, now);
        TcpConnection c;
        c.tls = std::move(*tls);
        c.socket = std::move(accepted.stream);
        c.rx_plain.bytes.reserve(tcp_initial_buffer);
        c.tx_plain.bytes.reserve(tcp_initial_buffer);
        c.accepted_at_us = now;
        c.last_activity_us = now;
        connections_.emplace(accepted.peer, std::move(c));
    }
}

// Like the engine's refusals: one counter, and events through a rate limiter of their own. The
// per-address event carries the rate the address went over and its digest; the server-wide one
// the refusals so far and the server-wide rate.
void TcpTransport::refuse_by_rate(TlsAdmit why, const SocketAddress& peer, std::int64_t now) {
    ++counters_.accept_rate_refusals;
    if (why == TlsAdmit::address_rate) {
        events_.offer(now, LogLevel::warn, diag::Domain::net, diag::EventCode::PER_IP_LIMIT, 0, rates_.per_address_rate,
                      diag::addr_digest(events_.logger(), peer.ip), "tls_ip_rate");
    } else {
        events_.offer(now, LogLevel::warn, diag::Domain::srv, diag::EventCode::OVERLOAD_DROP, 0,
                      counters_.accept_rate_refusals, rates_.global_rate, "tls_rate");
    }
}

// ---- flushing --------------------------------------------------------------------------------

bool TcpTransport::write_tls(TcpConnection& c, bool& moved) {
    // A true result means the connection is still usable, not that all output left. When the
    // socket is full or the round limit is reached, the rest stays pending in the TLS session for
    // a later call. `moved` is only ever set, never cleared, so callers can collect it over
    // several calls.
    for (std::size_t i = 0; i < tcp_writes_per_flush; ++i) {
        auto pending = c.tls->pending_output();
        if (pending.empty()) return true;
        std::span<const std::uint8_t> parts[1] = {pending};
        auto r = c.socket.send_vectored(parts);
        if (r.status == platform::IoStatus::would_block || r.status == platform::IoStatus::interrupted) return true;
        if (r.status != platform::IoStatus::ok) return false;
        if (r.bytes == 0 || r.bytes > pending.size()) return false;   // "TCP write_tls returned 0" and worse
        // Only what the socket took is consumed: of 800 pending bytes with 500 sent, the next
        // round offers the remaining 300.
        c.tls->consume_output(r.bytes);
        moved = true;
    }
    return true;
}

TcpTransport::FlushResult TcpTransport::flush(TcpConnection& c) {
    FlushResult res;
    // Output left from earlier goes first, then queued frames are encrypted, and the second
    // write_tls sends the records this produced. Without that last step they would wait for the
    // next flush.
    if (!write_tls(c, res.moved)) return {false, res.moved};
    if (c.tls->may_send_data()) {
        while (c.tx_plain.pending() > 0) {
            auto accepted = c.tls->write_plaintext(c.tx_plain.unread());
            if (!accepted) return {false, res.moved};
            // TLS takes nothing more for now. The unread rest stays queued, and leaving the loop
            // keeps it from spinning.
            if (*accepted == 0) break;
            c.tx_plain.consumed += *accepted;
            res.moved = true;
        }
        // With 5000 bytes queued and 3000 consumed nothing moves; at 4096 consumed the last 904 go
        // to the front.
        c.tx_plain.compact(tcp_rx_compact_at);
    }
    if (!write_tls(c, res.moved)) return {false, res.moved};
    return res;
}

// ---- what the loop waits for -----------------------------------------------------------------

TcpTransport::WaitPlan TcpTransport::plan_wait(std::vector<platform::NativeSocket>& sockets) {
    sockets.clear();
    stream_peers_.clear();
    WaitPlan plan{no_expiry, false};
    for (const auto& [peer, c] : connections_) {
        sockets.push_back(c.socket.native());
        stream_peers_.push_back(peer);
        // service_one closes a connection once a deadline is exceeded, so 1 us after it.
        plan.next_deadline = std::min(plan.next_deadline, add_us(c.last_activity_us, tcp_idle_deadline_us + 1));
        if (!c.bound) {
            plan.next_deadline = std::min(plan.next_deadline, add_us(c.accepted_at_us, tcp_handshake_deadline_us + 1));
        }
        if (c.tx_plain.pending() > 0 || !c.tls->pending_output().empty()) plan.output_waiting = true;
    }
    return plan;
}

// ---- servicing -------------------------------------------------------------------------------

// A pass's ClientHello budget starts afresh; the connections the last one passed over go first.
void TcpTransport::begin_service() noexcept {
    handshake_feeds_ = 0;
    waiting_first_ = passed_over_;
    passed_over_ = false;
}

void TcpTransport::service_connections(std::int64_t now) {
    begin_service();
    revisits_.clear();
    for (auto& [peer, c] : connections_) service_one(peer, c, now);
}

void TcpTransport::service_ready(std::int64_t now, std::span<const std::uint32_t> places) {
    begin_service();
    visiting_.swap(revisits_);
    revisits_.clear();
    // A connection at a place may be gone (closed or replaced since the list was made): the
    // peer is looked up again. One listed twice is only served twice.
    const auto visit = [&](const SocketAddress& peer) {
        if (const auto it = connections_.find(peer); it != connections_.end()) service_one(peer, it->second, now);
    };
    for (const std::uint32_t place : places) {
        if (place < stream_peers_.size()) visit(stream_peers_[place]);
    }
    for (const SocketAddress& peer : visiting_) visit(peer);
}

void TcpTransport::service_one(const SocketAddress& peer, TcpConnection& c, std::int64_t now) {
    if ((!c.bound && now - c.accepted_at_us > tcp_handshake_deadline_us) ||
        now - c.last_activity_us > tcp_idle_deadline_us) {
        close_list_.push_back(peer);
        return;
    }
    FlushResult f = flush(c);
    if (f.moved) busy_ = true;
    if (!f.ok) {
        close_list_.push_back(peer);
        return;
    }
    // A ClientHello costs a key exchange and a signature: a pass takes only a few, so the
    // datagrams waiting behind this pass never wait for a burst of them. The others are read
    // in the next pass, which follows at once, and the ones passed over go first there: the
    // map's fixed order must not keep a newcomer behind a flood for ever.
    const bool handshaking = c.tls->expects_client_hello();
    const bool may_feed = !handshaking || (handshake_feeds_ < tcp_handshake_feeds_per_pass &&
                                           (!waiting_first_ || c.hello_waiting));
    if (!may_feed) {
        if (c.tls->wants_read()) {
            c.hello_waiting = true;
            passed_over_ = true;
            busy_ = true;
        }
    } else if (c.tls->wants_read()) {
        std::uint8_t buf[tcp_read_chunk];
        auto r = c.socket.receive(buf);
        switch (r.status) {
        case platform::IoStatus::ok:
            if (handshaking) {
                ++handshake_feeds_;
                c.hello_waiting = false;
            }
            if (!c.tls->feed({buf, r.bytes})) {
                close_list_.push_back(peer);   // the alert OpenSSL may have prepared is not sent
                return;
            }
            break;
        case platform::IoStatus::closed: c.end_of_stream = true; break;
        case platform::IoStatus::would_block:
        case platform::IoStatus::interrupted: break;
        default: close_list_.push_back(peer); return;
        }
    }
    bool moved = false;
    if (!write_tls(c, moved)) {
        close_list_.push_back(peer);
        return;
    }
    if (moved) busy_ = true;
    std::uint8_t plain[tcp_plaintext_per_pass];
    auto taken = c.tls->take_plaintext(plain);
    if (!taken) {
        close_list_.push_back(peer);
        return;
    }
    if (*taken > 0) {
        c.rx_plain.append({plain, *taken});
        busy_ = true;
        revisits_.push_back(peer);
        if (c.rx_plain.pending() > tcp_rx_limit) {
            close_list_.push_back(peer);
            return;
        }
        cut_frames(peer, c, now);
        return;
    }
    if (c.tls->peer_closed() || c.end_of_stream) close_list_.push_back(peer);
}

void TcpTransport::cut_frames(const SocketAddress& peer, TcpConnection& c, std::int64_t now) {
    {
        std::lock_guard guard(engine_->lock());
        for (;;) {
            const CutFrame frame = cut_frame(c.rx_plain.unread());
            if (frame.status == FrameCut::partial) break;
            if (frame.status == FrameCut::invalid) {
                close_list_.push_back(peer);
                break;
            }
            const std::span<const std::uint8_t> packet = frame.packet;
            const std::uint8_t type = packet[0];
            if (!c.first_frame_seen) {
                if (type != handshake_init_type) {
                    close_list_.push_back(peer);
                    break;
                }
                c.first_frame_seen = true;
                // The connection belongs to the session its handshake made; anything else
                // (refused, limited) closes it.
                const PacketVerdict verdict = engine_->handle_packet(peer, true, packet, now, out_queue_);
                if (verdict.outcome != PacketOutcome::session_created) {
                    close_list_.push_back(peer);
                    break;
                }
                c.bound = true;
                c.cid = verdict.cid;
                session_peers_[c.cid] = peer;
                c.last_activity_us = now;
            } else {
                if (type == handshake_init_type) {   // one handshake per connection
                    close_list_.push_back(peer);
                    break;
                }
                // Every authentic packet the engine did not reject keeps the connection alive,
                // also one whose content hit a limit.
                const PacketVerdict verdict = engine_->handle_packet(peer, true, packet, now, out_queue_);
                if (verdict.outcome != PacketOutcome::rejected) c.last_activity_us = now;
            }
            c.rx_plain.consumed += frame.size;
        }
    }
    c.rx_plain.compact(tcp_rx_compact_at);
}

// ---- sending ---------------------------------------------------------------------------------

void TcpTransport::send_on_tcp(const OutgoingPacket& packet) {
    // Connections are bound by the engine's verdicts alone (cut_frames): a session's packet goes
    // to the connection bound to that session and nowhere else, so a packet can never hand a
    // connection over to another session.
    SocketAddress peer = packet.destination;
    if (packet.cid) {
        const auto sp = session_peers_.find(*packet.cid);
        if (sp == session_peers_.end()) return;   // no connection carries the session (any more)
        peer = sp->second;
    }
    auto it = connections_.find(peer);
    if (it == connections_.end()) return;   // the session's connection is gone: dropped
    TcpConnection& c = it->second;
    if (packet.cid && (!c.bound || c.cid != *packet.cid)) return;
    // A connection already due to close takes nothing more: a later, smaller frame would
    // otherwise reach the peer behind the one that was refused.
    if (c.closing) return;
    std::size_t n = packet.bytes.size();
    // A frame that does not fit closes the stream rather than leaving a gap in it.
    if (n == 0 || n > tcp_max_frame || c.tx_plain.pending() + tcp_frame_header + n > tcp_tx_limit) {
        c.closing = true;
        close_list_.push_back(peer);
        return;
    }
    std::uint8_t header[tcp_frame_header];
    store_be16(header, static_cast<std::uint16_t>(n));
    c.tx_plain.append(header);
    c.tx_plain.append(packet.bytes.span());
    FlushResult f = flush(c);
    if (f.moved) busy_ = true;
    if (!f.ok) {
        c.closing = true;
        close_list_.push_back(peer);
    }
}

// ---- closing ---------------------------------------------------------------------------------

void TcpTransport::close_one(const SocketAddress& peer, std::int64_t now) {
    auto it = connections_.find(peer);
    // A peer that is already gone is ignored, so one listed twice for closing does no harm.
    if (it == connections_.end()) return;
    TcpConnection c = std::move(it->second);
    connections_.erase(it);
    if (c.bound) {
        // The mapping is removed only if it still leads to this peer, as the session may meanwhile
        // be reached through another address.
        if (auto sp = session_peers_.find(c.cid); sp != session_peers_.end() && sp->second == peer) {
            session_peers_.erase(sp);
        }
        std::lock_guard guard(engine_->lock());
        engine_->close_session(c.cid, now, out_queue_);
    }
    {
        std::lock_guard guard(engine_->lock());
        // Also called for connections that never got a session. The lock is taken anew, the guard
        // above having ended with its block.
        engine_->close_tcp_peer(peer, now, out_queue_);
    }
    // `c` goes out of scope: TLS state discarded, socket closed, no close_notify.
}

void TcpTransport::close_connections(std::int64_t now) {
    // close_one erases from connections_, which is why closing is gathered here instead of
    // happening while connections are serviced.
    for (std::size_t i = 0; i < close_list_.size(); ++i) close_one(close_list_[i], now);
    close_list_.clear();
}

void TcpTransport::drop_session_connection(std::uint32_t cid) {
    auto sp = session_peers_.find(cid);
    if (sp == session_peers_.end()) return;
    // Copied before the erase, which would leave a reference into the entry dangling. Unlike
    // close_one, this path does not call the engine.
    SocketAddress peer = sp->second;
    session_peers_.erase(sp);
    connections_.erase(peer);
}

void TcpTransport::shutdown() noexcept {
    session_peers_.clear();
    connections_.clear();
    close_list_.clear();
    listener_.close();
}

}  // namespace mirantel
