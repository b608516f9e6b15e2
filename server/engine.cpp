// The engine facade. Its parts decide: Admission (handshakes), SessionTable (sessions and their
// indexes), Rooms (rooms, commits, the floor) and VoiceRelay (voice). What stays here is the
// wiring between them: which part a packet goes to, the counters and events that follow from
// each decision, the sealing and queueing of what the parts want sent, and the timers.
#include "server/engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/random.h"
#include "platform/time_math.h"
#include "proto/rate_limiter.h"
#include "proto/transport.h"
#include "server/admission.h"
#include "server/outbox.h"
#include "server/outcome.h"
#include "server/rooms.h"
#include "server/session_table.h"
#include "server/stats_text.h"
#include "server/voice_relay.h"

namespace mirantel {

namespace {

// Timer constants of the engine.
constexpr std::int64_t sweep_period_us = 250'000;      // a sweep runs when more than 249999 us passed
constexpr std::int64_t stats_period_us = 60'000'000;   // one statistics line a minute

// memcpy copes with an unaligned address, and the host's byte order does not matter because the
// callers pass random bytes.
std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

// Holds the engine's state behind the Engine facade, which forwards to it. Entry points take the
// time from the caller and append what is to be sent to `out`. A packet passes through
// handle_transport and on_authentic to the part that owns its type; Rooms leaves its answers in an
// Outbox, which post() seals. The shared scratch buffer and the references held to sessions mean
// that one packet or tick must be finished before the next begins.
struct Engine::Impl {
    Impl(const ServerOptions& options, const ServerIdentity& identity, diag::LoggerHandle logger,
         RandomSource random, const crypto::SecretKey& cookie_secret, std::uint32_t first_cid,
         std::uint64_t ip_seed, std::uint64_t key_seed);

    // ---- entry points ----
    PacketVerdict handle_init(const SocketAddress& from, bool via_tcp, std::span<const std::uint8_t> init,
                              std::int64_t now, std::vector<OutgoingPacket>& out);
    PacketVerdict handle_transport(const SocketAddress& from, bool via_tcp, std::span<const std::uint8_t> bytes,
                                   std::int64_t now, std::vector<OutgoingPacket>& out);
    void tick(std::int64_t now, std::vector<OutgoingPacket>& out);
    std::int64_t next_expiry(std::int64_t now) const noexcept;
    // Does nothing for an unknown cid. It does not queue the cid in closed_cids: evict_idle and
    // remove_ghosts do that themselves, since there the engine decided, while close_session and
    // close_tcp_peer act on the caller's word.
    void close(std::uint32_t cid, std::int64_t now, std::vector<OutgoingPacket>& out);

    // ---- authentic packets ----
    Outcome on_authentic(Session& session, OuterType type, const SocketAddress& from, bool via_tcp,
                         std::size_t packet_len, std::int64_t now, std::vector<OutgoingPacket>& out);
    // Counts what `outcome` decided and turns it into the packet's verdict.
    PacketVerdict conclude(const Outcome& outcome, std::uint32_t cid);
    // Where a UDP session's packets go after an authentic one from `from` (server/path_check.h).
    enum class PathStep : std::uint8_t {
        proved,       // from its path, or the path moved there: everything goes there
        unproved,     // from an address being checked: everything still goes to the path
        challenged,   // as unproved, and a challenge went to the new address
        refused,      // the new address is at its limit: the packet is dropped
    };
    PathStep follow(Session& session, const SocketAddress& from, OuterType type,
                    std::span<const std::uint8_t> plaintext, std::size_t packet_len, std::int64_t now,
                    std::vector<OutgoingPacket>& out);
    // Sends the check's challenge when one is due; true when it went.
    bool challenge(Session& session, std::int64_t now, std::vector<OutgoingPacket>& out);
    // False when the client's new address is at its limit (the packet is then a limit drop).
    bool roam(Session& session, const SocketAddress& from, std::int64_t now);
    // The session's accounting returns to its path (a check given up, or a packet from there).
    void return_to_path(Session& session, const SocketAddress& from, std::int64_t now);
    void remove_ghosts(Session& session, std::int64_t now, std::vector<OutgoingPacket>& out);
    Outcome handle_control(Session& session, std::span<const std::uint8_t> plaintext, std::int64_t now,
                           std::vector<OutgoingPacket>& out);
    void on_voice(Session& session, std::span<const std::uint8_t> payload, std::int64_t now,
                  std::vector<OutgoingPacket>& out);

    // ---- sending ----
    void send_transport(Session& session, OuterType type, std::span<const std::uint8_t> plaintext,
                        std::vector<OutgoingPacket>& out) {
        // session.path is the proved address, unlike session.peer, so an address still being
        // checked gets challenges and nothing else.
        send_transport_to(session, type, plaintext, session.path, out);
    }
    void send_transport_to(Session& session, OuterType type, std::span<const std::uint8_t> plaintext,
                           const SocketAddress& destination, std::vector<OutgoingPacket>& out);
    // Seals every letter to each listed session that still exists.
    void post(const Outbox& mail, std::vector<OutgoingPacket>& out);
    // What the voice relay hands out, sealed by send_transport and queued on `out`.
    class Sealer final : public PacketSink {
    public:
        Sealer(Impl& engine, std::vector<OutgoingPacket>& out) noexcept : engine_(engine), out_(out) {}
        void send(Session& to, OuterType type, std::span<const std::uint8_t> plaintext) override {
            engine_.send_transport(to, type, plaintext, out_);
        }

    private:
        Impl& engine_;
        std::vector<OutgoingPacket>& out_;
    };

    // ---- timers ----
    void statistics(std::int64_t now);
    void repeat_probes(std::int64_t now, std::vector<OutgoingPacket>& out);
    // Challenges sent again, and checks given up.
    void recheck_paths(std::int64_t now, std::vector<OutgoingPacket>& out);
    void evict_idle(std::int64_t now, std::vector<OutgoingPacket>& out);

    // ---- events ----
    std::uint32_t digest(const IpAddress& ip) const { return diag::addr_digest(logger, ip); }
    void raise(std::int64_t now, LogLevel level, diag::Domain dom, diag::EventCode code, std::uint32_t cid,
               std::uint64_t a, std::uint64_t b, std::string_view msg) {
        // Events go through the limiter while the counters are raised separately, so the counts do
        // not depend on how many events get logged.
        limiter.offer(now, level, dom, code, cid, a, b, msg);
    }
    // Counts a rejected packet and raises its event.
    void reject(std::int64_t now, diag::EventCode code, std::uint32_t cid, const IpAddress& ip, std::uint64_t b,
                std::string_view msg);

    std::uint64_t per_ip_limit;   // for roaming; admission keeps its own copy of the limits

    // Declared before limiter because members are initialised in this order: logger copies the
    // handle and limiter then takes it by move. Swapped, logger would copy a handle already moved
    // from.
    diag::LoggerHandle logger;
    diag::RateLimiter limiter;
    RandomSource random;

    SessionTable sessions;
    Admission admission;
    Rooms rooms;
    VoiceRelay voice;
    EngineCounters counters;
    // Sessions the engine ended by itself, kept until take_closed_cids() collects them.
    std::vector<std::uint32_t> closed_cids;

    std::int64_t last_sweep = 0;
    // Until the first statistics step sets this, next_expiry() answers `now` when info events are
    // on, so that the minute gets a starting point.
    bool stats_started = false;
    std::int64_t last_stats_at = 0;
    // Totals as they stood at the last statistics step, compared with the counters to tell a quiet
    // minute.
    std::uint64_t stats_voice = 0;
    std::uint64_t stats_rejected = 0;

    // Plaintext of the packet being handled; reused so receiving never allocates.
    std::array<std::uint8_t, mtu_cap> scratch{};
};

RandomSource os_random_source() {
    return [](std::span<std::uint8_t> out) { return static_cast<bool>(platform::os_random(out)); };
}

Engine::Impl::Impl(const ServerOptions& options, const ServerIdentity& identity, diag::LoggerHandle logger_handle,
                   RandomSource random_source, const crypto::SecretKey& cookie_secret, std::uint32_t first_cid,
                   std::uint64_t ip_seed, std::uint64_t key_seed)
    : per_ip_limit(options.per_ip_limit),
      logger(logger_handle),
      limiter(std::move(logger_handle)),
      random(std::move(random_source)),
      sessions(first_cid, ip_seed, key_seed, options.max_reassembly_bytes),
      admission(options, identity, cookie_secret, ip_seed, key_seed),
      rooms(RoomTableLimits{options.max_rooms, options.max_rooms_per_address, options.max_pending_joins_per_address,
                            options.join_forwards_per_second},
            key_seed) {}

// Both draws are checked before anything is built, so a missing or failing random source yields
// CryptoFailure and no engine, rather than one with predictable secrets.
ProtoResult<std::unique_ptr<Engine>> Engine::create(const ServerOptions& options, const ServerIdentity& identity,
                                                    diag::LoggerHandle logger, RandomSource random) {
    const auto failure = ProtocolError::of(ProtocolErrorKind::CryptoFailure);
    if (!random) return failure;
    crypto::SecretKey cookie_secret;
    if (!random(cookie_secret.span())) return failure;
    // One draw of 20 bytes split by position: 0 to 3 the first cid, 4 to 11 ip_seed, 12 to 19
    // key_seed.
    std::array<std::uint8_t, 4 + 8 + 8> draws{};
    if (!random(draws)) return failure;

    std::uint32_t first_cid = load_be32(draws.data());
    // Events use cid 0 for no session, so a draw of zero becomes 1.
    if (first_cid == 0) first_cid = 1;
    auto impl = std::make_unique<Impl>(options, identity, std::move(logger), std::move(random), cookie_secret,
                                       first_cid, load_u64(draws.data() + 4), load_u64(draws.data() + 12));
    return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::Engine(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Engine::~Engine() = default;

// The first byte splits the traffic: a HandshakeInit has no session yet and goes to admission,
// while the rest must name a session by cid. The verdict concerns this packet; `out` may also gain
// packets for other sessions.
PacketVerdict Engine::handle_packet(const SocketAddress& from, bool via_tcp, std::span<const std::uint8_t> bytes,
                                    std::int64_t now, std::vector<OutgoingPacket>& out) {
    if (bytes.empty()) return PacketVerdict::rejected(ProtocolErrorKind::InvalidWire);   // never counted
    if (bytes[0] == static_cast<std::uint8_t>(OuterType::HandshakeInit)) {
        return impl_->handle_init(from, via_tcp, bytes, now, out);
    }
    return impl_->handle_transport(from, via_tcp, bytes, now, out);
}

void Engine::tick(std::int64_t now, std::vector<OutgoingPacket>& out) { impl_->tick(now, out); }

std::int64_t Engine::next_expiry(std::int64_t now) const noexcept { return impl_->next_expiry(now); }

void Engine::close_session(std::uint32_t cid, std::int64_t now, std::vector<OutgoingPacket>& out) {
    impl_->close(cid, now, out);
}

void Engine::close_tcp_peer(const SocketAddress& peer, std::int64_t now, std::vector<OutgoingPacket>& out) {
    for (const std::uint32_t cid : impl_->sessions.tcp_cids_of(peer)) impl_->close(cid, now, out);
}

std::vector<std::uint32_t> Engine::take_closed_cids() {
    std::vector<std::uint32_t> taken;
    taken.swap(impl_->closed_cids);
    return taken;
}

std::size_t Engine::session_count() const noexcept { return impl_->sessions.size(); }
std::size_t Engine::room_count() const noexcept { return impl_->rooms.size(); }
const EngineCounters& Engine::counters() const noexcept { return impl_->counters; }
const JoinCounts& Engine::join_counts() const noexcept { return impl_->rooms.join_counts(); }
const Session* Engine::find_session(std::uint32_t cid) const noexcept { return impl_->sessions.find(cid); }
const Room* Engine::find_room(const RoomId& room_id) const noexcept { return impl_->rooms.find(room_id); }
std::uint64_t Engine::per_ip_count(const IpAddress& ip) const noexcept { return impl_->sessions.ip_count(ip); }

// ---- what admission decided ----------------------------------------------------------------------

PacketVerdict Engine::Impl::handle_init(const SocketAddress& from, bool via_tcp, std::span<const std::uint8_t> init,
                                        std::int64_t now, std::vector<OutgoingPacket>& out) {
    using diag::EventCode;
    // Admission makes the whole decision, including the new session; the switch below counts it,
    // raises the event and queues the answer.
    const Admitted admitted = admission.admit(from, via_tcp, init, now, sessions, random);
    const auto queue_answer = [&](std::optional<std::uint32_t> cid, bool on_tcp) {
        OutgoingPacket& pkt = out.emplace_back();
        pkt.bytes.assign(admitted.answer_bytes());
        pkt.cid = cid;
        pkt.destination = from;
        pkt.via_tcp = on_tcp;
    };
    switch (admitted.step) {
    case AdmissionStep::admitted:
        ++counters.handshakes_completed;
        // Asked first because digest() would otherwise be computed for an event nobody wants; the
        // same test guards the other events that carry a digest.
        if (diag::would_emit(logger, LogLevel::info)) {
            raise(now, LogLevel::info, diag::Domain::net, EventCode::HS_OK, admitted.cid, sessions.size(),
                  digest(from.ip), via_tcp ? "tcp_tls" : "udp_rlc");
        }
        queue_answer(admitted.cid, via_tcp);
        return PacketVerdict::of(PacketOutcome::session_created, admitted.cid);
    case AdmissionStep::cookie_sent:
        ++counters.cookie_replies_sent;
        if (diag::would_emit(logger, LogLevel::debug)) {
            raise(now, LogLevel::debug, diag::Domain::net, EventCode::HS_COOKIE_SENT, 0, digest(from.ip), 0,
                  "cookie_reply");
        }
        queue_answer(std::nullopt, false);
        return PacketVerdict::of(PacketOutcome::cookie_sent);
    case AdmissionStep::bad_length:
        reject(now, EventCode::HS_AUTH_FAIL, 0, from.ip, init.size(), "bad_init_len");
        return PacketVerdict::rejected(ProtocolErrorKind::InvalidWire);
    case AdmissionStep::server_full:
        ++counters.limit_drops;
        raise(now, LogLevel::warn, diag::Domain::srv, EventCode::OVERLOAD_DROP, 0, admitted.count, admitted.limit,
              "max_clients");
        return PacketVerdict::of(PacketOutcome::limited);
    case AdmissionStep::address_full:
        ++counters.limit_drops;
        if (diag::would_emit(logger, LogLevel::warn)) {
            raise(now, LogLevel::warn, diag::Domain::net, EventCode::PER_IP_LIMIT, 0, admitted.count, digest(from.ip),
                  "per_ip_limit");
        }
        return PacketVerdict::of(PacketOutcome::limited);
    case AdmissionStep::noise_reject:
        reject(now, EventCode::HS_AUTH_FAIL, 0, from.ip, 0, "noise_reject");
        return PacketVerdict::rejected(ProtocolErrorKind::AuthFailed);
    case AdmissionStep::replayed:
        reject(now, EventCode::HS_REPLAY_DROP, 0, from.ip, 0, "ts_replay");
        return PacketVerdict::rejected(ProtocolErrorKind::ReplayDetected);
    case AdmissionStep::below_floor:
        reject(now, EventCode::HS_REPLAY_DROP, 0, from.ip, 0, "ts_floor");
        return PacketVerdict::rejected(ProtocolErrorKind::ReplayDetected);
    case AdmissionStep::no_random: break;
    }
    return PacketVerdict::rejected(ProtocolErrorKind::CryptoFailure);   // nothing counted: the client retries
}

// ---- receive classification of everything but a HandshakeInit ---------------------------------

PacketVerdict Engine::Impl::handle_transport(const SocketAddress& from, bool via_tcp,
                                             std::span<const std::uint8_t> bytes, std::int64_t now,
                                             std::vector<OutgoingPacket>& out) {
    constexpr auto malformed = PacketVerdict::rejected(ProtocolErrorKind::InvalidWire);
    // The length must be known before the type byte and the header are read. These two early
    // failures are counted without an event.
    if (bytes.size() < transport_header_len) {
        ++counters.rejected_packets;
        return malformed;
    }
    const auto type = parse_outer_type(bytes[0]);
    if (!type) {
        ++counters.rejected_packets;
        return malformed;
    }
    const TransportHeader header = read_transport_header(bytes);
    // The cid picks the keys to try and proves nothing about the sender until the packet opens.
    Session* const found = sessions.find(header.cid);
    if (found == nullptr) {
        reject(now, diag::EventCode::HS_AUTH_FAIL, header.cid, from.ip, 0, "unknown_cid");
        return PacketVerdict::rejected(ProtocolErrorKind::AuthFailed);
    }
    Session& session = *found;
    // plain_len below is an unsigned subtraction and scratch holds mtu_cap bytes, so both length
    // bounds must hold first. A packet of mtu_cap + 1 bytes stops here.
    const bool shape_ok = bytes.size() >= min_transport_len && bytes.size() <= mtu_cap && header.reserved == 0 &&
                          session.cid == header.cid;
    if (!shape_ok) {
        reject(now, diag::EventCode::HS_AUTH_FAIL, header.cid, from.ip, 0, "aead_open");
        return malformed;
    }
    const std::size_t plain_len = bytes.size() - transport_overhead;
    // The gate for what follows: path, last_rx and rooms change after a packet has opened under
    // the session's keys, so one with a wrong tag cannot move a session or keep it alive.
    if (const auto opened = open_transport(session.keys, bytes, std::span(scratch).first(plain_len)); !opened) {
        // One reason text in the log whether the counter was stale or the tag bad; the verdict
        // keeps them apart.
        reject(now, diag::EventCode::HS_AUTH_FAIL, header.cid, from.ip, 0, "aead_open");
        return PacketVerdict::rejected(opened.error().kind);
    }
    const std::uint32_t cid = session.cid;   // the handlers may end the session
    return conclude(on_authentic(session, *type, from, via_tcp, bytes.size(), now, out), cid);
}

PacketVerdict Engine::Impl::conclude(const Outcome& outcome, std::uint32_t cid) {
    switch (outcome.kind) {
    case Outcome::Kind::accepted: return PacketVerdict::of(PacketOutcome::accepted, cid);
    case Outcome::Kind::limited:
        ++counters.limit_drops;
        return PacketVerdict::of(PacketOutcome::limited, cid);
    case Outcome::Kind::refused: break;
    }
    // Some refusals are not to be counted, which the outcome says by its flag; a limit drop goes
    // to its own counter above.
    if (outcome.counted) ++counters.rejected_packets;
    return PacketVerdict::rejected(outcome.cause);
}

void Engine::Impl::reject(std::int64_t now, diag::EventCode code, std::uint32_t cid, const IpAddress& ip,
                          std::uint64_t b, std::string_view msg) {
    // Counted before the level is asked, so the total holds at every log level.
    ++counters.rejected_packets;
    const LogLevel level = code == diag::EventCode::HS_REPLAY_DROP ? LogLevel::warn : LogLevel::debug;
    if (!diag::would_emit(logger, level)) return;   // spares the digest under a flood
    raise(now, level, diag::Domain::net, code, cid, digest(ip), b, msg);
}

// ---- authentic packets: roaming, liveness, ghosts, then the part that owns the type -------------

bool Engine::Impl::roam(Session& session, const SocketAddress& from, std::int64_t now) {
    // The table decides and moves the per-address count; old_ip is there for the event. A true
    // result leaves session.path alone: follow() sets it once the new address has answered.
    IpAddress old_ip;
    switch (sessions.roam(session, from, per_ip_limit, old_ip)) {
    case SessionTable::Roam::same_ip: return true;
    case SessionTable::Roam::moved:
        if (diag::would_emit(logger, LogLevel::info)) {
            raise(now, LogLevel::info, diag::Domain::net, diag::EventCode::UDP_ROAM_MIGRATE, session.cid,
                  digest(old_ip), digest(from.ip), "udp_roam");
        }
        return true;
    case SessionTable::Roam::refused: break;
    }
    if (diag::would_emit(logger, LogLevel::warn)) {
        raise(now, LogLevel::warn, diag::Domain::net, diag::EventCode::PER_IP_LIMIT, session.cid,
              sessions.ip_count(from.ip), digest(from.ip), "roam_ip_limit");
    }
    return false;
}

void Engine::Impl::return_to_path(Session& session, const SocketAddress& from, std::int64_t now) {
    IpAddress old_ip;
    // move_back stands left of the && because it must run at every log level; it returns true when
    // there is a move to report.
    if (sessions.move_back(session, from, old_ip) && diag::would_emit(logger, LogLevel::info)) {
        raise(now, LogLevel::info, diag::Domain::net, diag::EventCode::UDP_ROAM_MIGRATE, session.cid, digest(old_ip),
              digest(from.ip), "udp_roam");
    }
    // recheck_paths passes session.path itself as `from`, so the path must not be altered before
    // the last use of `from`.
    session.path = from;
    session.path_check.reset();
}

// Keeps being heard apart from being sent to. Say the path is at address A and a packet opens from
// B: roam() moves the count to B, a check starts and a challenge goes there, while other traffic
// still goes to A. When a Keepalive from B carries the answer, the path becomes B. If a packet
// from A comes first, return_to_path undoes the move; if no answer comes, recheck_paths does so
// once the check expires.
Engine::Impl::PathStep Engine::Impl::follow(Session& session, const SocketAddress& from, OuterType type,
                                            std::span<const std::uint8_t> plaintext, std::size_t packet_len,
                                            std::int64_t now, std::vector<OutgoingPacket>& out) {
    // The common case. Requiring peer to match as well lets a packet from the path, arriving while
    // the session is counted elsewhere, fall through to return_to_path.
    if (from == session.path && session.peer == session.path) {
        session.path_check.reset();
        return PathStep::proved;
    }
    if (from.ip == session.path.ip) {
        // Its proved address, or a new port there (a NAT's new mapping): nothing to check.
        return_to_path(session, from, now);
        return PathStep::proved;
    }
    // Asked when the sender differs from the present peer, so further packets from the address
    // under check do not go through the limit again.
    if (from != session.peer && !roam(session, from, now)) return PathStep::refused;
    // One address is under check at a time: another address or an expired check starts over with
    // fresh bytes, while a running check for this address carries on.
    if (!session.path_check || session.path_check->address != from || session.path_check->expired(now)) {
        std::array<std::uint8_t, 8> nonce{};
        if (!random(nonce)) {
            session.path_check.reset();   // no challenge without fresh bytes; the path stays
            return PathStep::unproved;
        }
        session.path_check = PathCheck::begin(from, nonce, now);
        // Registered so that sweeps can repeat the challenge or give the check up even when the
        // client sends nothing more.
        sessions.watch_path_check(session);
    }
    PathCheck& check = *session.path_check;
    // Added before challenge() below, so the check already has this packet's full length, header
    // included, when it is asked.
    check.bytes_in += packet_len;
    // Only a Keepalive can answer, and this is tested ahead of challenge() so that the answering
    // packet does not draw another challenge. Returning proved lets on_authentic send its usual
    // reply to the new path.
    if (type == OuterType::Keepalive && check.answered_by(plaintext)) {
        session.path = from;
        session.path_check.reset();
        return PathStep::proved;
    }
    return challenge(session, now, out) ? PathStep::challenged : PathStep::unproved;
}

bool Engine::Impl::challenge(Session& session, std::int64_t now, std::vector<OutgoingPacket>& out) {
    PathCheck& check = *session.path_check;
    if (!check.challenge_due(now)) return false;
    send_transport_to(session, OuterType::Keepalive, check.challenge, check.address, out);
    check.challenged(now);
    return true;
}

void Engine::Impl::remove_ghosts(Session& session, std::int64_t now, std::vector<OutgoingPacket>& out) {
    // Other sessions under the same client key. If the room membership passes to the new session,
    // erasing the old one is enough; otherwise close() makes it leave its room in the normal way.
    // Either way the cid is reported in closed_cids.
    for (const std::uint32_t cid : sessions.cids_of_client(session.static_key, session.cid)) {
        Session* ghost = sessions.find(cid);
        if (ghost != nullptr && rooms.hand_over(*ghost, session, sessions)) {
            // The room keeps its member under the new cid: no leave, no join, no RoomState.
            sessions.erase(cid);
        } else {
            close(cid, now, out);
        }
        closed_cids.push_back(cid);
    }
}

// Order matters: the path is settled before anything is answered, liveness is noted next, and old
// sessions are removed before the packet is dispatched, so a JoinRequest meets the rooms as they
// are after a hand-over.
Outcome Engine::Impl::on_authentic(Session& session, OuterType type, const SocketAddress& from, bool via_tcp,
                                   std::size_t packet_len, std::int64_t now, std::vector<OutgoingPacket>& out) {
    const std::size_t plaintext_len = packet_len - transport_overhead;
    // A view into scratch, filled by handle_transport just before; it holds until another packet
    // is opened.
    const auto plaintext = std::span(scratch).first(plaintext_len);
    PathStep path = PathStep::proved;
    if (!via_tcp && !session.via_tcp) {
        path = follow(session, from, type, plaintext, packet_len, now, out);
        // Leaves before last_rx is touched, so packets refused for the limit do not keep the
        // session alive.
        if (path == PathStep::refused) return Outcome::limited();
    }
    session.last_rx = now;
    session.probe_pending = false;
    // Done on an authentic packet and not at the handshake, so older sessions go when the new one
    // has shown that it can use its keys. The flag is cleared first, so the removal is not
    // repeated for the next packet.
    if (session.ghost_check_pending) {
        session.ghost_check_pending = false;
        remove_ghosts(session, now, out);
    }

    switch (type) {
    case OuterType::Keepalive:
        // A challenge to the sender's new address is the answer there; anything else goes to the path.
        if (path != PathStep::challenged) send_transport(session, OuterType::Keepalive, {}, out);
        break;
    case OuterType::Control: return handle_control(session, plaintext, now, out);
    case OuterType::Voice: on_voice(session, plaintext, now, out); break;
    case OuterType::LinkFeedback: {
        Sealer sink(*this, out);
        voice.take_feedback(session, sessions, plaintext, now, sink);
        break;
    }
    // A HandshakeInit is taken by handle_packet before it gets here. The other two ask nothing of
    // an established session: they have counted as a sign of life and are accepted without effect.
    case OuterType::HandshakeInit:
    case OuterType::HandshakeResponse:
    case OuterType::CookieReply: break;
    }
    return Outcome::accepted();
}

Outcome Engine::Impl::handle_control(Session& session, std::span<const std::uint8_t> plaintext, std::int64_t now,
                                     std::vector<OutgoingPacket>& out) {
    const ControlReceived received = session.control.receive(plaintext, now);
    // An eviction counts as a rejected packet beside whatever this packet itself turns out to be,
    // so one datagram can raise both counters and still be accepted.
    if (received.evicted) {
        ++counters.reassembly_evictions;
        ++counters.rejected_packets;
        raise(now, LogLevel::warn, diag::Domain::srv, diag::EventCode::OVERLOAD_DROP, session.cid,
              counters.reassembly_evictions, sessions.reassembly().capacity_slots(), "reassembly_full");
    }
    switch (received.kind) {
    case ControlReceived::Kind::incomplete: return Outcome::accepted();   // more fragments to come
    case ControlReceived::Kind::error: return Outcome::refused();
    case ControlReceived::Kind::message: break;
    }
    Outbox mail;
    const Outcome outcome = std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, JoinRequest>) {
                return rooms.join(session, m, now, sessions, random, mail);
            } else if constexpr (std::is_same_v<M, Commit>) {
                return rooms.commit(session, m, now, sessions, mail);
            } else if constexpr (std::is_same_v<M, LeaveRoom>) {
                rooms.leave(session.cid, m.room_id, EndReason::left, now, sessions, mail);
            } else if constexpr (std::is_same_v<M, ProfileUpdate>) {
                rooms.relay_profile(session, m, mail);
            } else if constexpr (std::is_same_v<M, FloorRequest>) {
                return rooms.request_floor(session, m, now, mail);
            } else if constexpr (std::is_same_v<M, FloorRelease>) {
                return rooms.release_floor(session, m, now, mail);
            }
            // The types only the server sends are ignored without counting.
            return Outcome::accepted();
        },
        received.message);
    // Posted whatever the outcome, so letters written along with a refusal still go out.
    post(mail, out);
    return outcome;
}

void Engine::Impl::on_voice(Session& s, std::span<const std::uint8_t> payload, std::int64_t now,
                            std::vector<OutgoingPacket>& out) {
    // Voice without a room is dropped, yet the packet stays accepted and uncounted; one sent just
    // before a leave can arrive after it.
    if (!s.room_id) return;
    Room* const room = rooms.find(*s.room_id);
    if (room == nullptr) return;
    Sealer sink(*this, out);
    counters.voice_frames_relayed += voice.relay(s, *room, sessions, payload, now, sink);
    rooms.floor_moved(*room);   // accepted voice moves the holder's silence deadline
}

// ---- sending ------------------------------------------------------------------------------------

void Engine::Impl::send_transport_to(Session& session, OuterType type, std::span<const std::uint8_t> plaintext,
                                     const SocketAddress& destination, std::vector<OutgoingPacket>& out) {
    // Sealed straight into the new slot, so a failure has to take the slot back out: `out` must
    // hold finished packets.
    OutgoingPacket& pkt = out.emplace_back();
    if (!seal_transport(session.keys, type, plaintext, pkt.bytes)) {
        out.pop_back();   // that one packet is lost; the session stays
        return;
    }
    pkt.cid = session.cid;
    pkt.destination = destination;
    pkt.via_tcp = session.via_tcp;
}

void Engine::Impl::post(const Outbox& mail, std::vector<OutgoingPacket>& out) {
    // Letter order is kept, and a letter is sealed afresh for each recipient because keys differ
    // by session.
    for (const Letter& letter : mail.letters()) {
        for (const std::uint32_t cid : letter.to) {
            Session* const s = sessions.find(cid);
            if (s == nullptr) continue;
            if (letter.probe) {
                send_transport(*s, OuterType::Keepalive, liveness_probe_payload, out);
                continue;
            }
            // The message was encoded once for the whole list; cutting is done per session because
            // each has its own control channel. A failure loses the message for this recipient
            // alone.
            const auto plaintexts = s->control.cut_encoded(letter.payload);
            if (!plaintexts) continue;
            for (const auto& p : *plaintexts) send_transport(*s, OuterType::Control, p, out);
        }
    }
}

// ---- closing ------------------------------------------------------------------------------------

void Engine::Impl::close(std::uint32_t cid, std::int64_t now, std::vector<OutgoingPacket>& out) {
    const Session* session = sessions.find(cid);
    if (session == nullptr) return;
    if (session->room_id) {
        Outbox mail;
        rooms.leave(cid, *session->room_id, EndReason::left, now, sessions, mail);
        post(mail, out);   // before the session goes: a floor entry it gave up may still be answered
    }
    // Ends the lifetime of *session, so nothing may use the pointer after this.
    sessions.erase(cid);
}

// ---- timers -------------------------------------------------------------------------------------

void Engine::Impl::tick(std::int64_t now, std::vector<OutgoingPacket>& out) {
    // Statistics and voice come before the empty-server return because next_expiry reports their
    // times whether or not there are sessions or rooms; skipped here, they would stay due.
    statistics(now);
    {
        Sealer sink(*this, out);
        voice.service(sessions, now, sink);
    }
    // last_sweep stands still while the server is empty, so the first sweep after a long empty
    // spell restarts the grid.
    if (sessions.empty() && rooms.empty()) return;
    const bool sweep = elapsed_us(now, last_sweep) >= sweep_period_us;
    if (sweep) {
        rooms.sweep(now, sessions);
        Outbox mail;
        rooms.forward_held(now, sessions, mail);
        post(mail, out);
    }
    // Every tick, the rooms whose floor deadline has come: a turn ends at the first tick after
    // its limit even when no packet comes.
    const auto floor_changes = rooms.tick_floors(now);
    if (sweep) {
        repeat_probes(now, out);
        recheck_paths(now, out);
    }
    if (!floor_changes.empty()) {
        Outbox mail;
        rooms.announce(floor_changes, mail);
        post(mail, out);
    }
    // With last_sweep at 1'000'000, a tick at 1'260'000 sets it to 1'250'000 and not to the tick's
    // own time. A tick at 1'520'000 instead comes more than two periods after it and sets it to
    // `now`.
    if (sweep) {
        // Sweeps stay on a 250 ms grid instead of drifting by a tick each time, so that a probe
        // series lands near 0, 1, 2 and 3 s; after a long pause the grid restarts.
        last_sweep = elapsed_us(now, last_sweep) >= 2 * sweep_period_us ? now : last_sweep + sweep_period_us;
        evict_idle(now, out);
        sessions.expire_partial_messages(now);
    }
}

// Has to mirror tick(): a timed step added there without a time here would run late, and a time
// given here that tick() does not move on would wake the caller again and again.
std::int64_t Engine::Impl::next_expiry(std::int64_t now) const noexcept {
    std::int64_t earliest = VoiceRelay::next_due(sessions);
    if (diag::would_emit(logger, LogLevel::info)) {
        earliest = std::min(earliest, stats_started ? add_us(last_stats_at, stats_period_us) : now);
    }
    // The same condition as the early return in tick(), so an empty server is not woken four times
    // a second for sweeps.
    if (!sessions.empty() || !rooms.empty()) {
        earliest = std::min(earliest, add_us(last_sweep, sweep_period_us));
        if (const auto floor = rooms.next_floor_deadline()) earliest = std::min(earliest, *floor);
    }
    return earliest;
}

void Engine::Impl::statistics(std::int64_t now) {
    if (!diag::would_emit(logger, LogLevel::info)) return;
    // The first call just sets the baseline, so a full minute passes before the first line.
    if (!stats_started) {
        stats_started = true;
        last_stats_at = now;
        stats_voice = counters.voice_frames_relayed;
        stats_rejected = counters.rejected_packets;
        return;
    }
    if (elapsed_us(now, last_stats_at) < stats_period_us) return;
    // Moved on even when the quiet test below prints nothing; otherwise next_expiry would stay in
    // the past.
    last_stats_at = now;
    // Quiet means no session, no room and no change in either total; one idle session is enough to
    // get a line.
    if (sessions.empty() && rooms.empty() && counters.voice_frames_relayed == stats_voice &&
        counters.rejected_packets == stats_rejected) {
        return;
    }
    stats_voice = counters.voice_frames_relayed;
    stats_rejected = counters.rejected_packets;
    // The text carries running totals, not the minute's difference: 500 relayed frames and then a
    // silent minute with a session still open print 500 twice.
    const StatsText text = format_stats_text(stats_voice, stats_rejected);
    raise(now, LogLevel::info, diag::Domain::srv, diag::EventCode::STATS_SNAPSHOT, 0, sessions.size(), rooms.size(),
          text.view());
}

// A probe series goes on once a second until answered or 4 s old; then it leaves the watch.
void Engine::Impl::repeat_probes(std::int64_t now, std::vector<OutgoingPacket>& out) {
    // The callback's result keeps the session on the watch list (true) or takes it off (false).
    sessions.sweep_probe_series([&](Session& s) {
        // A packet received after the first probe ends the series, whatever its type.
        if (!s.probe_pending || s.last_rx > s.first_probe_at) return false;
        if (elapsed_us(now, s.first_probe_at) >= probe_series_us) return false;
        // Too early to repeat, so it stays on the list and nothing is sent. After a probe at 1.00
        // s, a sweep at 1.75 s waits and one at 2.00 s sends.
        if (elapsed_us(now, s.last_probe_at) < probe_repeat_us) return true;
        s.last_probe_at = now;
        send_transport(s, OuterType::Keepalive, liveness_probe_payload, out);
        return true;
    });
}

void Engine::Impl::recheck_paths(std::int64_t now, std::vector<OutgoingPacket>& out) {
    sessions.sweep_path_checks([&](Session& s) {
        // The check was settled or dropped since the last sweep, so there is nothing left to
        // watch.
        if (!s.path_check) return false;
        if (s.path_check->expired(now)) {
            // Never answered: the session is counted where it is known to be again.
            return_to_path(s, s.path, now);
            return false;
        }
        (void)challenge(s, now, out);
        return true;
    });
}

void Engine::Impl::evict_idle(std::int64_t now, std::vector<OutgoingPacket>& out) {
    // close() lets the session leave its room first, and the cid is queued because the caller did
    // not ask for this ending.
    for (const std::uint32_t cid : sessions.idle_cids(now)) {
        close(cid, now, out);
        closed_cids.push_back(cid);
    }
}

}  // namespace mirantel
