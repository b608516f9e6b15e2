/*
 * Forwards the public entry points to the Impl object, which owns all state, and implements what
 * several paths share: packet classification, closing, session indexes, per-address counts and
 * event reporting. The first byte sends a packet either to handle_init or to handle_transport,
 * which opens it with the session's keys into scratch and passes it on to on_authentic. The
 * session table, the index by static key, the index by TCP peer and the per-address counts
 * describe the same sessions and must change together: insert_session goes with count_ip,
 * erase_session with uncount_ip.
 */
#include "server/engine.h"

#include <cstring>
#include <limits>

#include "platform/random.h"
#include "proto/handshake.h"
#include "proto/transport.h"
#include "server/engine_impl.h"

namespace mirantel {

namespace {

// memcpy allows any alignment. The value follows the host's byte order, so use it for seeds and
// hash input, not for wire fields.
std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Several cids can share one key, so only the entry holding this cid goes. It returns straight
// after the erase, which invalidates the iterator; without a match the index stays as it was.
template <class Index, class Key>
void unindex(Index& index, const Key& key, std::uint32_t cid) {
    auto [first, last] = index.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second == cid) {
            index.erase(it);
            return;
        }
    }
}

// Returns a copy, so a caller can close the listed sessions, which edits the same index, while it
// walks the result.
template <class Index, class Key>
std::vector<std::uint32_t> indexed(const Index& index, const Key& key, std::uint32_t except) {
    std::vector<std::uint32_t> cids;
    auto [first, last] = index.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second != except) cids.push_back(it->second);
    }
    return cids;
}

}  // namespace

RandomSource os_random_source() {
    return [](std::span<std::uint8_t> out) { return static_cast<bool>(platform::os_random(out)); };
}

// Mixes the family in before the bytes, so equal bytes of different families start from different
// states. The 16 address bytes are read as two 8-byte words.
std::size_t SeededIpHash::operator()(const IpAddress& ip) const noexcept {
    std::uint64_t h = seed ^ (static_cast<std::uint64_t>(ip.family) * 0x9E3779B97F4A7C15ull);
    for (std::size_t i = 0; i < 16; i += 8) {
        h ^= load_u64(ip.bytes.data() + i);
        h *= 0xBF58476D1CE4E5B9ull;
        // Multiplication carries only towards the high bits; this shift brings them back down
        // before the next word is mixed in.
        h ^= h >> 31;
        h += seed;
    }
    h *= 0x94D049BB133111EBull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

// Saturates instead of overflowing. The sign of `since` tells the direction: with now = INT64_MAX
// and since = -1 the true difference is 2^63, so the maximum is returned; now = INT64_MIN and
// since = 1 give the minimum.
std::int64_t elapsed_us(std::int64_t now, std::int64_t since) noexcept {
    std::int64_t r;
    if (__builtin_sub_overflow(now, since, &r)) {
        return since < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

// Members are initialised in declaration order, not in the order of this list. server_public must
// therefore be declared before initial_state, mac1_key and cookies, which are computed from it,
// and logger before limiter, whose initialiser moves the same handle away. One key_seed serves two
// tables, each with its own constant mixed in, so their hashes differ.
Engine::Impl::Impl(const ServerOptions& options, const ServerIdentity& identity, diag::LoggerHandle logger_handle,
                   RandomSource random_source, const crypto::SecretKey& cookie_secret, std::uint32_t first_cid,
                   std::uint64_t ip_seed, std::uint64_t key_seed)
    : max_clients(options.max_clients),
      max_rooms(options.max_rooms),
      per_ip_limit(options.per_ip_limit),
      cookie_threshold(options.cookie_threshold),
      handshake_load_threshold(options.handshake_load_threshold),
      timestamp_floor(options.timestamp_floor),
      always_cookie(options.always_cookie),
      server_private(identity.x25519_private),
      server_public(identity.x25519_public()),
      initial_state(handshake_initial_state(server_public)),
      mac1_key(mirantel::mac1_key(server_public)),
      cookies(cookie_secret, server_public),
      logger(logger_handle),
      limiter(std::move(logger_handle)),
      random(std::move(random_source)),
      cids_by_static_key(16, Key32Hash{key_seed ^ 0x5851F42D4C957F2Dull}),
      per_ip_counts(16, SeededIpHash{ip_seed}),
      rooms(16, Key32Hash{key_seed ^ 0x9E3779B97F4A7C15ull}),
      next_cid(first_cid),
      replay_cache(key_seed),
      recent_inits(ip_seed ^ key_seed),
      handshake_load(options.handshake_load_threshold) {}

ProtoResult<std::unique_ptr<Engine>> Engine::create(const ServerOptions& options, const ServerIdentity& identity,
                                                    diag::LoggerHandle logger, RandomSource random) {
    const auto failure = ProtocolError::of(ProtocolErrorKind::CryptoFailure);
    // Calling an empty std::function would throw, so a missing source is reported like a failing
    // one.
    if (!random) return failure;
    crypto::SecretKey cookie_secret;
    if (!random(cookie_secret.span())) return failure;
    // One draw of 20 bytes: 0 to 3 give the first cid, 4 to 11 the address hash seed, 12 to 19 the
    // key hash seed.
    std::array<std::uint8_t, 4 + 8 + 8> draws{};
    if (!random(draws)) return failure;

    std::uint32_t first_cid = load_be32(draws.data());
    // 0 stands for "no session" in events and for "exclude nobody" in tcp_cids_of, so it must not
    // be handed out as a cid.
    if (first_cid == 0) first_cid = 1;
    auto impl = std::make_unique<Impl>(options, identity, std::move(logger), std::move(random), cookie_secret,
                                       first_cid, load_u64(draws.data() + 4), load_u64(draws.data() + 12));
    // The constructor is private, which rules out make_unique here.
    return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::Engine(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Engine::~Engine() = default;

PacketVerdict Engine::handle_packet(const SocketAddress& from, bool via_tcp, std::span<const std::uint8_t> bytes,
                                    std::int64_t now, std::vector<OutgoingPacket>& out) {
    if (bytes.empty()) return PacketVerdict::rejected(ProtocolErrorKind::InvalidWire);   // never counted
    if (bytes[0] == static_cast<std::uint8_t>(OuterType::HandshakeInit)) {
        return impl_->handle_init(from, via_tcp, bytes, now, out);
    }
    return impl_->handle_transport(from, via_tcp, bytes, now, out);
}

void Engine::tick(std::int64_t now, std::vector<OutgoingPacket>& out) { impl_->tick(now, out); }

void Engine::close_session(std::uint32_t cid, std::int64_t now, std::vector<OutgoingPacket>& out) {
    impl_->close(cid, now, out);
}

void Engine::close_tcp_peer(const SocketAddress& peer, std::int64_t now, std::vector<OutgoingPacket>& out) {
    // The loop runs over a copy of the cids, since each close removes an entry from the TCP peer
    // index.
    for (const std::uint32_t cid : impl_->tcp_cids_of(peer)) impl_->close(cid, now, out);
}

std::vector<std::uint32_t> Engine::take_closed_cids() {
    std::vector<std::uint32_t> taken;
    // The swap leaves an empty list behind, so an id recorded once is reported once.
    taken.swap(impl_->closed_cids);
    return taken;
}

std::size_t Engine::session_count() const noexcept { return impl_->sessions.size(); }
std::size_t Engine::room_count() const noexcept { return impl_->rooms.size(); }
const EngineCounters& Engine::counters() const noexcept { return impl_->counters; }

const Session* Engine::find_session(std::uint32_t cid) const noexcept {
    const auto it = impl_->sessions.find(cid);
    return it == impl_->sessions.end() ? nullptr : &it->second;
}

const Room* Engine::find_room(const RoomId& room_id) const noexcept {
    const auto it = impl_->rooms.find(room_id);
    return it == impl_->rooms.end() ? nullptr : &it->second;
}

std::uint64_t Engine::per_ip_count(const IpAddress& ip) const noexcept { return impl_->ip_count(ip); }

// ---- receive classification of everything but a HandshakeInit ---------------------------------

PacketVerdict Engine::Impl::handle_transport(const SocketAddress& from, bool via_tcp,
                                             std::span<const std::uint8_t> bytes, std::int64_t now,
                                             std::vector<OutgoingPacket>& out) {
    constexpr auto malformed = PacketVerdict::rejected(ProtocolErrorKind::InvalidWire);
    if (bytes.size() < transport_header_len) {
        // Counted without an event: a packet this short has no readable cid to report.
        ++counters.rejected_packets;
        return malformed;
    }
    const auto type = parse_outer_type(bytes[0]);
    if (!type) {
        ++counters.rejected_packets;
        return malformed;
    }
    const TransportHeader header = read_transport_header(bytes);
    const auto it = sessions.find(header.cid);
    if (it == sessions.end()) {
        reject(now, diag::EventCode::HS_AUTH_FAIL, header.cid, from.ip, 0, "unknown_cid");
        return PacketVerdict::rejected(ProtocolErrorKind::AuthFailed);
    }
    Session& session = it->second;
    // The size bounds must hold before plain_len is computed. The subtraction is unsigned, so a
    // short packet would wrap to a huge length; the upper bound limits how much of scratch is
    // asked for.
    const bool shape_ok = bytes.size() >= min_transport_len && bytes.size() <= mtu_cap && header.reserved == 0 &&
                          session.cid == header.cid;
    if (!shape_ok) {
        reject(now, diag::EventCode::HS_AUTH_FAIL, header.cid, from.ip, 0, "aead_open");
        return malformed;
    }
    const std::size_t plain_len = bytes.size() - transport_overhead;
    if (const auto opened = open_transport(session.keys, bytes, std::span(scratch).first(plain_len)); !opened) {
        // One reason text in the log whether the counter was stale or the tag bad; the verdict
        // keeps them apart.
        reject(now, diag::EventCode::HS_AUTH_FAIL, header.cid, from.ip, 0, "aead_open");
        return PacketVerdict::rejected(opened.error().kind);
    }
    // The content handlers (control messages, rooms, commits, floor) and roaming count their own
    // refusals and limit drops; the verdict reports what they counted.
    const std::uint32_t cid = session.cid;
    // Handlers return nothing, so their refusals are found by comparing counters. If limit_drops
    // goes from 3 to 4, the verdict is limited even when rejected_packets grew too.
    const EngineCounters before = counters;
    on_authentic(session, *type, from, via_tcp, plain_len, now, out);
    if (counters.limit_drops != before.limit_drops) return PacketVerdict::of(PacketOutcome::limited);
    if (counters.rejected_packets != before.rejected_packets) return malformed;
    // Uses the cid copied earlier, so the session reference is not read after the handlers have
    // run.
    return PacketVerdict::of(PacketOutcome::accepted, cid);
}

// ---- closing and per-address accounting ---------------------------------------------------------

void Engine::Impl::close(std::uint32_t cid, std::int64_t now, std::vector<OutgoingPacket>& out) {
    auto it = sessions.find(cid);
    if (it == sessions.end()) return;
    // The iterator is used again afterwards, so leave_room must neither erase this session nor add
    // sessions, as a rehash invalidates iterators.
    if (it->second.room_id) leave_room(cid, *it->second.room_id, EndReason::left, now, out);
    // Copied because erase_session destroys the session that holds the address.
    const IpAddress ip = it->second.peer.ip;
    erase_session(it);
    uncount_ip(ip);
}

// The cid must be unused, as draw_cid ensures: with a duplicate, the final emplace would change
// nothing while the indexes had already gained an entry. The index entries are made first because
// they read fields that the move then takes away.
Session& Engine::Impl::insert_session(Session&& session) {
    const std::uint32_t cid = session.cid;
    cids_by_static_key.emplace(session.static_key, cid);
    // A TCP session's peer never changes (no roaming over TCP), so its index entry stays right.
    if (session.via_tcp) tcp_cids_by_peer.emplace(session.peer, cid);
    return sessions.emplace(cid, std::move(session)).first->second;
}

// Looks up the index entries by the session's current static_key and peer, so these must still be
// the values it was inserted with. The table entry goes last because `s` refers to it. The caller
// must also call uncount_ip.
void Engine::Impl::erase_session(std::unordered_map<std::uint32_t, Session>::iterator it) {
    const Session& s = it->second;
    unindex(cids_by_static_key, s.static_key, s.cid);
    if (s.via_tcp) unindex(tcp_cids_by_peer, s.peer, s.cid);
    sessions.erase(it);
}

std::vector<std::uint32_t> Engine::Impl::cids_of_client(const crypto::Key32& static_key, std::uint32_t except) const {
    return indexed(cids_by_static_key, static_key, except);
}

std::vector<std::uint32_t> Engine::Impl::tcp_cids_of(const SocketAddress& peer) const {
    return indexed(tcp_cids_by_peer, peer, 0);   // 0 is never a cid
}

// operator[] starts an unseen address at 0, so its first session makes the count 1.
void Engine::Impl::count_ip(const IpAddress& ip) { ++per_ip_counts[ip]; }

void Engine::Impl::uncount_ip(const IpAddress& ip) {
    const auto it = per_ip_counts.find(ip);
    if (it == per_ip_counts.end()) return;
    // An address leaves the map with its last session: 2 becomes 1 and stays, 1 becomes 0 and is
    // erased.
    if (--it->second == 0) per_ip_counts.erase(it);
}

// Uses find, not operator[], so that asking about an address without sessions adds no entry.
std::uint64_t Engine::Impl::ip_count(const IpAddress& ip) const {
    const auto it = per_ip_counts.find(ip);
    return it == per_ip_counts.end() ? 0 : it->second;
}

// ---- events -------------------------------------------------------------------------------------

std::uint32_t Engine::Impl::digest(const IpAddress& ip) const { return diag::addr_digest(logger, ip); }

// Passes through the limiter rather than straight to the logger. Callers whose arguments are
// costly, such as a digest, check would_emit first.
void Engine::Impl::raise(std::int64_t now, LogLevel level, diag::Domain dom, diag::EventCode code, std::uint32_t cid,
                         std::uint64_t a, std::uint64_t b, std::string_view msg) {
    limiter.offer(now, level, dom, code, cid, a, b, msg);
}

void Engine::Impl::reject(std::int64_t now, diag::EventCode code, std::uint32_t cid, const IpAddress& ip,
                          std::uint64_t b, std::string_view msg) {
    // Counted before the level check, because handle_transport and the statistics rely on the
    // counter even when no event is written.
    ++counters.rejected_packets;
    const LogLevel level = code == diag::EventCode::HS_REPLAY_DROP ? LogLevel::warn : LogLevel::debug;
    if (!diag::would_emit(logger, level)) return;   // spares the digest under a flood
    raise(now, level, diag::Domain::net, code, cid, digest(ip), b, msg);
}

}  // namespace mirantel
