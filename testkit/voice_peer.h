// testkit/voice_peer.h -- room members that speak and hear through the real miranteld over
// loopback UDP, with the client library's handshake, control channel and voice link; for the
// process tests and the relay load tool.
//
// Peers share sockets (one per loopback source address; the server admits 32 sessions per
// address) and a PeerHub waits on all of them at once and routes each datagram by its cid. Each
// socket has a seeded drop shim in its send and receive paths to make loss on purpose.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "proto/room_client.h"
#include "proto/roster.h"
#include "proto/voice_link.h"
#include "testkit/udp_client.h"

namespace mirantel::test {

inline std::uint64_t now_us() { return static_cast<std::uint64_t>(platform::monotonic_us()); }

// Seeded datagram loss; off until a rate is set.
class DropShim {
public:
    void set(double rate, std::uint32_t seed) {
        rate_ = rate;
        rng_.seed(seed);
    }
    bool drop() {
        if (rate_ <= 0) return false;
        const bool lost = std::uniform_real_distribution<double>(0, 1)(rng_) < rate_;
        dropped_ += lost;
        return lost;
    }
    std::size_t dropped() const { return dropped_; }

private:
    double rate_ = 0;
    std::mt19937 rng_;
    std::size_t dropped_ = 0;
};

// One client socket on a loopback source address.
struct PeerSocket {
    PeerSocket(const SocketAddress& server_address, IpAddress source) : server(server_address) {
        auto s = platform::UdpSocket::open_bound(SocketAddress{source, 0});
        if (s) socket = std::move(*s);
    }
    void send(std::span<const std::uint8_t> bytes) {
        if (!shim.drop()) (void)socket.send_to(bytes, server);
    }
    platform::UdpSocket socket;
    SocketAddress server;
    DropShim shim;   // both directions
};

class VoicePeer {
public:
    VoicePeer(PeerSocket& wire, const crypto::Key32& server_public)
        : wire_(&wire), static_(random_key()), handshake_(static_, server_public), link_(*VoiceLink::coded(1)) {}

    // Handshake on the peer's socket, answering a cookie reply once. Nothing else may be in
    // flight to that socket meanwhile.
    bool connect(std::uint64_t timestamp = 1) {
        std::array<std::uint8_t, 2048> buf{};
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto init = handshake_.make_init(timestamp + static_cast<std::uint64_t>(attempt));
            if (!init) return false;
            (void)wire_->socket.send_to(*init, wire_->server);
            SocketAddress from;
            const auto r = wire_->socket.receive_wait(buf, from, 3'000'000);
            if (r.status != platform::IoStatus::ok || r.bytes == 0) return false;
            const auto reply = std::span(buf).first(r.bytes);
            if (reply[0] == static_cast<std::uint8_t>(OuterType::CookieReply)) {
                if (!handshake_.accept_cookie_reply(reply)) return false;
                continue;
            }
            auto s = handshake_.read_response(reply);
            if (!s) return false;
            session_ = *s;
            return true;
        }
        return false;
    }

    std::uint32_t cid() const { return session_ ? session_->cid : 0; }
    crypto::Key32 noise_key() const { return crypto::x25519_public_key(static_); }
    RosterEntry entry(std::uint16_t id, bool admin = false) const {
        return {id, signing_key, noise_key(), static_cast<std::uint8_t>(admin)};
    }
    JoinRequest join_request(const RoomId& room, std::uint8_t link_mode = 1) const {
        crypto::Key32 join_key{};
        join_key[0] = 1;
        return make_join_request(room, link_mode, sign_seed, noise_key(), join_key);
    }

    void send(const ControlMessage& message) {
        auto packets = channel_.seal(*session_, message);
        if (!packets) return;
        for (const auto& p : *packets) wire_->send(p.span());
    }
    void seal_and_send(OuterType type, std::span<const std::uint8_t> plaintext) {
        PacketBytes out;
        if (session_->seal(type, plaintext, out)) wire_->send(out.span());
    }
    // Seals and sends everything the voice link has to send.
    void flush(std::uint64_t now) {
        heard_since_flush = false;
        VoicePacket p;
        while (link_.poll_packet(now, p)) seal_and_send(p.type, p.payload.span());
    }

    // A datagram from the server for this peer: voice to the link, probes answered, control
    // messages into the inbox once complete.
    void take(std::span<const std::uint8_t> datagram, std::uint64_t now) {
        if (datagram.size() < transport_overhead) return;
        std::array<std::uint8_t, mtu_cap> plain{};
        const auto span = std::span(plain).first(datagram.size() - transport_overhead);
        const auto type = session_->open(datagram, span);
        if (!type) return;
        heard_since_flush = true;
        last_heard_at = now;
        if (*type == OuterType::Control) {
            auto m = channel_.open(span, static_cast<std::int64_t>(now));
            if (m && *m) {
                if (inbox_.size() == inbox_limit) inbox_.pop_front();
                inbox_.push_back(std::move(**m));
            }
        } else if (*type == OuterType::Keepalive) {
            if (is_liveness_probe(span)) {
                seal_and_send(OuterType::Keepalive, keepalive_answer(span));
            } else {
                ++keepalives;
            }
        } else if (link_.take(*type, span, now) == VoiceStatus::ok && *type == OuterType::Voice) {
            ++voice_packets;
        }
    }

    // The first inbox message of type M (earlier ones are discarded), if one came.
    template <class M>
    std::optional<M> take_message() {
        while (!inbox_.empty()) {
            ControlMessage m = std::move(inbox_.front());
            inbox_.pop_front();
            if (auto* found = std::get_if<M>(&m)) return *found;
        }
        return std::nullopt;
    }
    void clear_inbox() { inbox_.clear(); }

    VoiceLink& link() { return link_; }
    PeerSocket& wire() { return *wire_; }

    crypto::SecretKey sign_seed = random_key();
    crypto::Key32 signing_key = crypto::ed25519_public_key(sign_seed);
    std::size_t voice_packets = 0;
    // The server's answers to this peer's own keepalives; the server handles one address's
    // packets in order, so an answer also says every packet sent before it was handled.
    std::size_t keepalives = 0;
    bool heard_since_flush = false;   // a packet came in since the last flush (feedback may be due)
    std::uint64_t last_heard_at = 0;  // when the last authentic packet was read from the socket

private:
    static constexpr std::size_t inbox_limit = 64;

    PeerSocket* wire_;
    crypto::SecretKey static_;
    ClientHandshake handshake_;
    std::optional<ClientSession> session_;
    ControlChannel channel_;
    VoiceLink link_;
    std::deque<ControlMessage> inbox_;
};

// Every peer of a test or tool, their sockets, and the one wait over all of them.
class PeerHub {
public:
    PeerHub(const SocketAddress& server, const crypto::Key32& server_public)
        : server_(server), server_public_(server_public) {}

    PeerSocket& add_socket(IpAddress source) {
        sockets_.push_back(std::make_unique<PeerSocket>(server_, source));
        socket_list_.push_back(&sockets_.back()->socket);
        return *sockets_.back();
    }
    // A connected peer on `wire`, or null when the handshake failed.
    VoicePeer* add_peer(PeerSocket& wire) {
        auto peer = std::make_unique<VoicePeer>(wire, server_public_);
        if (!peer->connect()) return nullptr;
        by_cid_[peer->cid()] = peer.get();
        peers_.push_back(std::move(peer));
        return peers_.back().get();
    }

    // Waits up to `timeout_us` for datagrams on any socket and hands every waiting one to its
    // peer (through the sockets' drop shims).
    void pump(std::int64_t timeout_us) {
        if (!platform::UdpSocket::wait_any(socket_list_, timeout_us)) return;
        for (auto& s : sockets_) {
            for (;;) {
                const auto r = s->socket.receive_batch(batch_, batch_.capacity());
                if (r.status != platform::IoStatus::ok || r.bytes == 0) break;
                const std::uint64_t now = now_us();
                received_ += r.bytes;
                for (std::size_t i = 0; i < r.bytes; ++i) {
                    const auto datagram = batch_.bytes(i);
                    if (s->shim.drop() || batch_.truncated(i) || datagram.size() < transport_header_len) continue;
                    const auto it = by_cid_.find(load_be32(datagram.data() + 2));
                    if (it != by_cid_.end()) it->second->take(datagram, now);
                }
            }
        }
    }

    // Datagrams the sockets received so far (before the drop shims).
    std::uint64_t datagrams_received() const noexcept { return received_; }

    // Pumps until `done` holds or `timeout_us` passed; true when it holds.
    bool pump_until(const std::function<bool()>& done, std::int64_t timeout_us = 5'000'000) {
        const std::uint64_t until = now_us() + static_cast<std::uint64_t>(timeout_us);
        while (!done()) {
            const std::uint64_t now = now_us();
            if (now >= until) return false;
            pump(static_cast<std::int64_t>(std::min<std::uint64_t>(until - now, 10'000)));
        }
        return true;
    }

    // Pumps until `peer` holds a message of type M.
    template <class M>
    std::optional<M> wait_for(VoicePeer& peer, std::int64_t timeout_us = 5'000'000) {
        std::optional<M> got;
        pump_until([&] { return (got = peer.template take_message<M>()).has_value(); }, timeout_us);
        return got;
    }

    const std::vector<std::unique_ptr<VoicePeer>>& peers() const { return peers_; }

private:
    SocketAddress server_;
    crypto::Key32 server_public_;
    std::vector<std::unique_ptr<PeerSocket>> sockets_;
    std::vector<const platform::UdpSocket*> socket_list_;
    std::vector<std::unique_ptr<VoicePeer>> peers_;
    std::unordered_map<std::uint32_t, VoicePeer*> by_cid_;
    platform::UdpReceiveBatch batch_{64, 2048};
    std::uint64_t received_ = 0;
};

// The room as its admin keeps it: epoch, transcript chain and roster; builds the next commit.
class RoomBook {
public:
    RoomBook(const RoomId& room, VoicePeer& admin) : room_(room), admin_(&admin) {
        roster_.push_back(admin.entry(1, true));
    }

    const RoomId& room() const { return room_; }

    // The commit that adds `joiners` to the roster (each must have a pending JoinRequest).
    Commit admit(const std::vector<VoicePeer*>& joiners) {
        for (VoicePeer* p : joiners) roster_.push_back(p->entry(static_cast<std::uint16_t>(roster_.size() + 1)));
        CommitDraft d;
        d.room_id = room_;
        d.epoch = ++epoch_;
        d.commit_dh_key = crypto::x25519_public_key(random_key());
        d.prev_transcript = transcript_;
        d.roster = roster_;
        d.profile_blob.assign(min_profile_blob, 0x44);
        const crypto::Digest32 rh = roster_hash(d.roster, d.revoked, d.profile_blob);
        for (const auto& e : d.roster) d.member_sigs.push_back(sign_membership(e.roster_id, admin_->sign_seed, rh));
        Commit c = make_commit(std::move(d), admin_->sign_seed);
        transcript_ = commit_transcript(c);
        return c;
    }

private:
    RoomId room_;
    VoicePeer* admin_;
    std::uint64_t epoch_ = 0;
    crypto::Digest32 transcript_{};
    std::vector<RosterEntry> roster_;
};

// Forms a room of `admin` and `joiners` (at most 4 joiners per source address pending at once).
// True when every joiner was admitted.
inline bool form_room(PeerHub& hub, RoomBook& book, VoicePeer& admin, const std::vector<VoicePeer*>& joiners) {
    admin.send(admin.join_request(book.room()));
    if (!hub.wait_for<RoomState>(admin)) return false;
    constexpr std::size_t batch = 4;
    for (std::size_t i = 0; i < joiners.size(); i += batch) {
        const std::vector<VoicePeer*> group(joiners.begin() + static_cast<std::ptrdiff_t>(i),
                                            joiners.begin() + static_cast<std::ptrdiff_t>(std::min(i + batch, joiners.size())));
        for (VoicePeer* p : group) {
            p->send(p->join_request(book.room()));
            if (!hub.wait_for<RoomState>(*p)) return false;
        }
        const Commit c = book.admit(group);
        admin.clear_inbox();
        admin.send(c);
        // The committer hears its own commit back once the server took it; so do the joiners.
        if (hub.wait_for<Commit>(admin) != c) return false;
        for (VoicePeer* p : group) {
            if (hub.wait_for<Commit>(*p) != c) return false;
        }
    }
    admin.clear_inbox();
    for (VoicePeer* p : joiners) p->clear_inbox();
    return true;
}

// `speaker` asks for the floor of the room and waits for its grant. The holder must speak within
// 1.5 s of it, or the turn ends for silence.
inline bool take_floor(PeerHub& hub, const RoomBook& book, VoicePeer& speaker) {
    FloorRequest request;
    request.room_id = book.room();
    speaker.send(request);
    for (;;) {
        auto granted = hub.wait_for<FloorGranted>(speaker);
        if (!granted) return false;
        if (granted->holder_cid == speaker.cid()) return true;
    }
}

}  // namespace mirantel::test
