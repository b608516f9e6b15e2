/*
 * Carries packets between the client and one paired server, over a connected UDP socket or a TLS
 * stream, and runs the handshake that yields the session sealing them. open() sets up the path,
 * and handshake() must succeed before send(), receive() or a probe can do anything, as they all
 * need its session. Everything passes through send_raw and receive_raw, which hide the choice of
 * path and, for UDP, apply simulated loss and note a closed port in refused_. Answers to a probe
 * arrive among the ordinary packets, so they are picked out inside receive().
 */
#include "client/connection.h"

#include <algorithm>

#include "client/session_timers.h"
#include "client/tls_stream.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/socket.h"

namespace mirantel::client {

// Exactly one of the two ways to the server.
struct Connection::Path {
    SocketAddress server;
    crypto::Key32 server_public{};
    platform::UdpSocket udp;
    // Set only for TLS; the other methods test this pointer to tell which path is in use.
    std::unique_ptr<TlsStream> tls;
};

Connection::Connection(std::unique_ptr<Path> path) noexcept : path_(std::move(path)) {}
// Defined here because Path is complete only in this file, and unique_ptr needs the full type to
// delete it.
Connection::~Connection() = default;

platform::Result<std::unique_ptr<Connection>> Connection::open(const PairedServer& server, bool tls,
                                                               const std::optional<IpAddress>& source_ip) {
    auto path = std::make_unique<Path>();
    path->server_public = server.x25519_public;
    if (tls) {
        if (!server.tcp) return platform::Error{0, "the server offers no TCP TLS address (its link has no t=)"};
        path->server = *server.tcp;
        auto stream = TlsStream::connect(*server.tcp, 5'000'000, source_ip);
        if (!stream) return stream.error();
        path->tls = std::move(*stream);
    } else {
        path->server = server.udp;
        SocketAddress local;
        // Binds in the server's address family, so that the connect below can work. source_ip
        // overwrites the family too, so it has to be of the server's family.
        local.ip.family = server.udp.ip.family;
        if (source_ip) local.ip = *source_ip;
        auto sock = platform::UdpSocket::open_bound(local);
        if (!sock) return platform::Error{sock.error().code, "cannot open a UDP socket: " + sock.error().text};
        // Connected, so that a closed port at the server is reported to us.
        if (auto c = sock->connect_to(server.udp); !c) {
            return platform::Error{c.error().code, "cannot address " + to_string(server.udp) + ": " + c.error().text};
        }
        path->udp = std::move(*sock);
    }
    return std::unique_ptr<Connection>(new Connection(std::move(path)));
}

bool Connection::via_tls() const noexcept { return path_->tls != nullptr; }
platform::NativeSocket Connection::wait_handle() const noexcept { return path_->tls ? path_->tls->native() : path_->udp.native(); }
// UDP has no connection to lose, so this is never true there; a closed port shows in refused_
// instead.
bool Connection::broken() const noexcept { return path_->tls && path_->tls->failed(); }

bool Connection::send_raw(std::span<const std::uint8_t> bytes) {
    if (path_->tls) return path_->tls->send_frame(bytes);
    // A simulated loss reports success, as a datagram lost on the way would.
    if (loss_ && loss_->drop()) return true;
    const auto r = path_->udp.send(bytes);
    if (platform::port_unreachable(r)) refused_ = true;
    return r.status == platform::IoStatus::ok;
}

std::optional<std::vector<std::uint8_t>> Connection::receive_raw(std::int64_t timeout_us) {
    if (path_->tls) return path_->tls->receive_frame(timeout_us);
    const std::int64_t deadline = platform::monotonic_us() + timeout_us;
    // The room beyond mtu_cap lets an oversized datagram show up as too long, where a buffer of
    // exactly mtu_cap would cut it to a length that passes.
    std::vector<std::uint8_t> buf(mtu_cap + 64);
    for (;;) {
        // Callers pass what is left of their own deadline, which may be negative by now, so it is
        // held at zero.
        const std::int64_t left = std::max<std::int64_t>(0, deadline - platform::monotonic_us());
        SocketAddress from;
        auto r = path_->udp.receive_wait(buf, from, left);
        if (r.status == platform::IoStatus::would_block) return std::nullopt;
        if (platform::port_unreachable(r)) {
            refused_ = true;
            return std::nullopt;   // whoever waits decides what a closed port means
        }
        if (r.status != platform::IoStatus::ok || from != path_->server || r.bytes > mtu_cap) {
            // Unwanted datagrams do not extend the wait: without this test a steady stream of them
            // could hold the caller past its deadline.
            if (platform::monotonic_us() >= deadline) return std::nullopt;
            continue;
        }
        if (loss_ && loss_->drop()) continue;
        buf.resize(r.bytes);
        return buf;
    }
}

namespace {

// A value in [0, 1) from the system's random source (0.5 when it fails: the pause is only
// less spread).
double random_unit() {
    std::uint32_t v = 0;
    if (!platform::os_random({reinterpret_cast<std::uint8_t*>(&v), sizeof v})) return 0.5;
    // Divides by 2^32, so the largest value, 4294967295, still gives a result below 1, and
    // 2147483648 gives 0.5.
    return static_cast<double>(v) / 4294967296.0;
}

// The server wants the timestamp to grow per static key; wall-clock microseconds do so across
// runs of every process sharing one identity.
std::uint64_t handshake_timestamp() { return static_cast<std::uint64_t>(platform::wall_clock_us()); }

}  // namespace

// Sends inits until one is answered or the schedule allows no more tries. One ClientHandshake
// serves all tries, so a cookie taken in one is there for the next. A reply that is empty, of
// another type or fails to verify is skipped, and the same try goes on waiting, so a stray packet
// cannot end it. The session and key are stored only after a valid response.
platform::Status Connection::handshake(const crypto::SecretKey& static_private) {
    ClientHandshake hs(static_private, path_->server_public);
    HandshakeSchedule schedule(platform::monotonic_us(), handshake_budget_us, random_unit);
    bool refused_seen = false;
    while (schedule.may_try(platform::monotonic_us())) {
        auto init = hs.make_init(handshake_timestamp());
        if (!init) return platform::Error{0, "cannot build a handshake: " + to_string(init.error())};
        refused_ = false;
        const bool sent = send_raw(*init);
        // A send refused by a closed port is not fatal: it skips the wait for a reply and goes to
        // the pause below. refused_ was cleared just before, so it speaks for this try alone.
        if (!sent && !refused_) return platform::Error{0, "cannot send to " + to_string(path_->server)};
        std::int64_t deadline = schedule.sent(platform::monotonic_us());
        while (sent) {
            auto reply = receive_raw(deadline - platform::monotonic_us());
            if (!reply) break;
            if (reply->empty()) continue;
            if ((*reply)[0] == static_cast<std::uint8_t>(OuterType::CookieReply)) {
                if (hs.accept_cookie_reply(*reply)) {
                    deadline = 0;   // at once a new init that carries MAC2
                    break;
                }
                continue;
            }
            if ((*reply)[0] != static_cast<std::uint8_t>(OuterType::HandshakeResponse)) continue;
            auto s = hs.read_response(*reply);
            if (!s) continue;
            session_ = std::move(*s);
            static_private_ = static_private;
            refused_ = false;
            return {};
        }
        if (broken()) return platform::Error{0, "the server closed the TLS connection during the handshake"};
        if (refused_) {
            // Nothing listens on the port (yet): the server may be starting; ask again soon.
            refused_seen = true;
            const std::int64_t now = platform::monotonic_us();
            platform::sleep_us(schedule.refused(now) - now);
        }
    }
    if (refused_seen) return platform::Error{0, "server " + to_string(path_->server) + " is not running (its port is closed)"};
    return platform::Error{0, "server " + to_string(path_->server) +
                                  " did not answer the handshake (unreachable, or a different key)"};
}

// Needs the key that handshake() stored, hence the session test. A new probe replaces an
// unanswered one, so a late answer to the old one no longer matches.
bool Connection::send_probe_handshake() {
    if (!session_ || via_tls()) return false;
    probe_ = std::make_unique<ClientHandshake>(static_private_, path_->server_public);
    auto init = probe_->make_init(handshake_timestamp());
    return init && send_raw(*init);
}

bool Connection::take_probe_response(std::span<const std::uint8_t> packet) {
    if (!probe_ || packet.empty() || packet[0] != static_cast<std::uint8_t>(OuterType::HandshakeResponse)) return false;
    // On failure the probe stays pending, and receive() goes on to try the packet as session data.
    if (!probe_->read_response(packet)) return false;
    // The session it made at the server is never used: our next handshake's session replaces it.
    probe_.reset();
    probe_answered_ = true;
    return true;
}

bool Connection::send(OuterType type, std::span<const std::uint8_t> plaintext) {
    if (!session_) return false;
    PacketBytes out;
    if (!session_->seal(type, plaintext, out)) return false;
    return send_raw(out.span());
}

std::optional<Received> Connection::receive(std::int64_t timeout_us) {
    if (!session_) return std::nullopt;
    const std::int64_t deadline = platform::monotonic_us() + timeout_us;
    for (;;) {
        auto pkt = receive_raw(deadline - platform::monotonic_us());
        if (!pkt) return std::nullopt;
        // The sizes are unsigned, so without this test the subtraction below would wrap to a huge
        // buffer. A packet of exactly transport_overhead bytes passes and has an empty plaintext.
        if (pkt->size() < transport_overhead) {
            ++rejected_;
            continue;
        }
        if (take_probe_response(*pkt)) continue;
        Received r;
        r.plaintext.resize(pkt->size() - transport_overhead);
        auto type = session_->open(*pkt, r.plaintext);
        // Packets that do not open are counted and skipped, while the deadline stays the one set
        // on entry.
        if (!type) {
            ++rejected_;
            continue;
        }
        r.type = *type;
        return r;
    }
}

}  // namespace mirantel::client
