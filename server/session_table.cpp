/*
 * Stores the sessions by cid and keeps what refers to them in step: the indexes by static key and
 * TCP peer, the counts per network, and the timer heaps and sets. insert() enters a session in the
 * indexes and the idle heap; the other timer structures take it when it has work for them, and
 * erase() removes it from all. roam() and move_back() change the peer and carry the count along.
 */
#include "server/session_table.h"

#include <cstring>

#include "platform/time_math.h"
#include "server/limit_key.h"

namespace mirantel {

namespace {

// Copies the bytes because the address need not be aligned for a 64-bit read. The value depends on
// the machine's byte order, which does not matter for a hash used in memory.
std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Several sessions can share a key, so erasing by key would drop them all; only the pair with this
// cid goes. It returns at once because the erase invalidates `it`.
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

// Takes the 16 address bytes in two steps of 8 and adds the seed again after each. Starting from
// the family keeps equal bytes of different families apart.
std::size_t SeededIpHash::operator()(const IpAddress& ip) const noexcept {
    std::uint64_t h = seed ^ (static_cast<std::uint64_t>(ip.family) * 0x9E3779B97F4A7C15ull);
    for (std::size_t i = 0; i < 16; i += 8) {
        h ^= load_u64(ip.bytes.data() + i);
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
        h += seed;
    }
    h *= 0x94D049BB133111EBull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

SessionTable::SessionTable(std::uint32_t first_cid, std::uint64_t ip_seed, std::uint64_t key_seed,
                           std::size_t reassembly_bytes)
    : reassembly_(reassembly_bytes),
      by_static_key_(16, Key32Hash{key_seed ^ 0x5851F42D4C957F2Dull}),
      per_ip_(16, SeededIpHash{ip_seed}),
      next_cid_(first_cid == 0 ? 1 : first_cid) {}

Session* SessionTable::find(std::uint32_t cid) noexcept {
    const auto it = sessions_.find(cid);
    return it == sessions_.end() ? nullptr : &it->second;
}

const Session* SessionTable::find(std::uint32_t cid) const noexcept {
    const auto it = sessions_.find(cid);
    return it == sessions_.end() ? nullptr : &it->second;
}

std::uint32_t SessionTable::draw_cid() noexcept {
    // Terminates: the table holds at most max_clients ids, far fewer than 2^32 - 1.
    for (;;) {
        const std::uint32_t cid = next_cid_;
        // After 0xFFFFFFFF comes 1, which skips 0. A freed cid is not drawn again until the
        // sequence has gone round.
        next_cid_ = next_cid_ == 0xFFFFFFFFu ? 1 : next_cid_ + 1;
        if (!sessions_.contains(cid)) return cid;
    }
}

Session& SessionTable::insert(Session&& session) {
    const std::uint32_t cid = session.cid;
    by_static_key_.emplace(session.static_key, cid);
    // A TCP session's peer never changes (no roaming over TCP), so its index entry stays right.
    if (session.via_tcp) tcp_by_peer_.emplace(session.peer, cid);
    count_ip(session.peer.ip);
    // From here on the stored session is used, not the argument. The timer structures keep
    // pointers to it, and an unordered_map does not move its elements when it rehashes.
    Session& added = sessions_.emplace(cid, std::move(session)).first->second;
    added.control.share_reassembly(reassembly_);
    // Slots carried over from the argument would make the heaps and sets believe the session is
    // already queued.
    added.slots = TimerSlots{};
    idle_.set(added, add_us(added.last_rx, idle_timeout_us));
    return added;
}

bool SessionTable::erase(std::uint32_t cid) {
    const auto it = sessions_.find(cid);
    if (it == sessions_.end()) return false;
    Session& s = it->second;
    // The removals below read the session's slots, key and peer, so they must come before
    // sessions_.erase() destroys it.
    link_due_.erase(s);
    idle_.erase(s);
    probing_.erase(s);
    path_checks_.erase(s);
    unindex(by_static_key_, s.static_key, s.cid);
    if (s.via_tcp) unindex(tcp_by_peer_, s.peer, s.cid);
    uncount_ip(s.peer.ip);
    sessions_.erase(it);
    return true;
}

SessionTable::Roam SessionTable::roam(Session& session, const SocketAddress& from, std::uint64_t per_ip_limit,
                                      IpAddress& old_ip) {
    if (from.ip == session.peer.ip) {
        session.peer = from;
        return Roam::same_ip;
    }
    // Within one counted network (an IPv6 /64) the count stays where it is.
    const bool same_network = same_limit_key(from.ip, session.peer.ip);
    // With a limit of 8, a network that already counts 8 sessions refuses another, while a move
    // inside the session's own network passes even at the limit.
    if (!same_network && ip_count(from.ip) >= per_ip_limit) return Roam::refused;
    (void)move_back(session, from, old_ip);
    return Roam::moved;
}

bool SessionTable::move_back(Session& session, const SocketAddress& to, IpAddress& old_ip) {
    if (to.ip == session.peer.ip) {
        session.peer = to;
        return false;
    }
    old_ip = session.peer.ip;
    // A move between two IPv6 addresses of one /64 leaves the counts alone but still returns true
    // with `old_ip` set.
    if (!same_limit_key(to.ip, old_ip)) {
        uncount_ip(old_ip);
        count_ip(to.ip);
    }
    session.peer = to;
    return true;
}

std::vector<std::uint32_t> SessionTable::cids_of_client(const crypto::Key32& static_key, std::uint32_t except) const {
    return indexed(by_static_key_, static_key, except);
}

std::vector<std::uint32_t> SessionTable::tcp_cids_of(const SocketAddress& peer) const {
    return indexed(tcp_by_peer_, peer, 0);   // 0 is never a cid
}

std::vector<std::uint32_t> SessionTable::idle_cids(std::int64_t now) {
    std::vector<std::uint32_t> idle;
    while (!idle_.empty() && idle_.earliest() <= now) {
        Session& s = idle_.top();
        if (elapsed_us(now, s.last_rx) >= idle_timeout_us) {
            idle.push_back(s.cid);
            // Taking it out also lets the loop go on, since a session left on top would be met
            // again forever.
            idle_.erase(s);   // queued again below, so that asking twice gives the same answer
        } else {
            // Heard from since it was queued: its deadline is later than now.
            idle_.set(s, add_us(s.last_rx, idle_timeout_us));
        }
    }
    for (const std::uint32_t cid : idle) {
        Session& s = sessions_.find(cid)->second;
        idle_.set(s, add_us(s.last_rx, idle_timeout_us));
    }
    return idle;
}

void SessionTable::set_link_due(Session& session, std::int64_t due) {
    if (due == no_expiry) {
        link_due_.erase(session);
    } else {
        link_due_.set(session, due);
    }
}

void SessionTable::take_link_due(std::int64_t now, std::vector<Session*>& due) {
    while (!link_due_.empty() && link_due_.earliest() <= now) {
        Session& s = link_due_.top();
        // The pointer holds only until the session is erased from the table.
        due.push_back(&s);
        link_due_.erase(s);
    }
}

void SessionTable::count_ip(const IpAddress& ip) { ++per_ip_[limit_key(ip)]; }

void SessionTable::uncount_ip(const IpAddress& ip) {
    const auto it = per_ip_.find(limit_key(ip));
    if (it == per_ip_.end()) return;
    // Dropping the entry at zero keeps the map from growing with every network ever seen.
    if (--it->second == 0) per_ip_.erase(it);
}

std::uint64_t SessionTable::ip_count(const IpAddress& ip) const {
    // Looks up with find() because operator[] would add an entry for each address asked about.
    const auto it = per_ip_.find(limit_key(ip));
    return it == per_ip_.end() ? 0 : it->second;
}

}  // namespace mirantel
