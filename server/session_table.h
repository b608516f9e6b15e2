// server/session_table.h -- the engine's sessions: the table by cid, the index by static key
// (ghosts: the older sessions of one client), the index of TCP sessions by peer address, the
// sessions per IP address, fresh cids, roaming, and what the timers look at: when each link pair
// is next due, which sessions may be idle, which have a probe series or a path check. Every
// insert and erase keeps the indexes, counts and timer structures in step. Touched only under
// the engine lock. Times only move forward: a session's last_rx never goes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/address.h"
#include "proto/crypto.h"
#include "proto/reassembly_budget.h"
#include "server/session.h"
#include "server/session_heap.h"

namespace mirantel {

// Keyed hash of an IP address (family and address bytes); the seed is drawn at creation.
struct SeededIpHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const IpAddress& ip) const noexcept;
};

// No authentic packet for this long ends a session.
inline constexpr std::int64_t idle_timeout_us = 90'000'000;

class SessionTable {
public:
    using Map = std::unordered_map<std::uint32_t, Session>;

    // `first_cid` 0 starts at 1; the seeds key the hashes of the address and key indexes. The
    // sessions' partial control messages share one store of `reassembly_bytes`.
    SessionTable(std::uint32_t first_cid, std::uint64_t ip_seed, std::uint64_t key_seed,
                 std::size_t reassembly_bytes = default_reassembly_budget_bytes);
    // Its sessions are pointed to from its own indexes and timer structures: it stays put.
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    std::size_t size() const noexcept { return sessions_.size(); }
    bool empty() const noexcept { return sessions_.empty(); }
    Session* find(std::uint32_t cid) noexcept;
    const Session* find(std::uint32_t cid) const noexcept;

    // A cid no session has, never 0: the next in sequence after the last one drawn.
    std::uint32_t draw_cid() noexcept;
    // Adds the session (its cid must be free) and counts its address.
    Session& insert(Session&& session);
    // Removes the session and uncounts its address; false when there is none.
    bool erase(std::uint32_t cid);

    // Follows a UDP session to `from`. Refused, and nothing changes, when the new address's
    // network (limit_key) already has `per_ip_limit` sessions; `old_ip` is set when the IP
    // address changed.
    enum class Roam : std::uint8_t { same_ip, moved, refused };
    Roam roam(Session& session, const SocketAddress& from, std::uint64_t per_ip_limit, IpAddress& old_ip);
    // Takes a session back to `to`, an address it was counted at before, whatever the count there
    // now. True, with `old_ip` set, when the IP address changed.
    bool move_back(Session& session, const SocketAddress& to, IpAddress& old_ip);

    // The other sessions of the client with `static_key` (its ghosts), and the TCP sessions of
    // one peer address.
    std::vector<std::uint32_t> cids_of_client(const crypto::Key32& static_key, std::uint32_t except) const;
    std::vector<std::uint32_t> tcp_cids_of(const SocketAddress& peer) const;
    // Sessions idle for idle_timeout_us or more at `now`. Visits only the sessions whose time
    // may have come: a session is queued at the deadline its last_rx gave when it was queued,
    // and one heard from since then is queued again at its new deadline.
    std::vector<std::uint32_t> idle_cids(std::int64_t now);

    // When the session's link pair next has timer work (no_expiry: none, and it is not held).
    void set_link_due(Session& session, std::int64_t due);
    std::int64_t link_due(const Session& session) const noexcept { return link_due_.at(session); }
    // The earliest of them all; no_expiry when no pair has timer work.
    std::int64_t next_link_due() const noexcept { return link_due_.earliest(); }
    // Appends every session whose pair is due at `now` to `due` and lets them go from the queue
    // (set_link_due puts each back). Allocates nothing once `due` has grown.
    void take_link_due(std::int64_t now, std::vector<Session*>& due);

    // Sessions with a liveness probe series under way, and with a check of a new address under
    // way: the sweep visits these alone. A session is added when its series or check begins;
    // `keep` returning false lets it go (a later begin adds it again).
    void watch_probe_series(Session& session) { probing_.insert(session); }
    void watch_path_check(Session& session) { path_checks_.insert(session); }
    template <class Keep>
    void sweep_probe_series(Keep&& keep) { probing_.sweep(std::forward<Keep>(keep)); }
    template <class Keep>
    void sweep_path_checks(Keep&& keep) { path_checks_.sweep(std::forward<Keep>(keep)); }

    // Sessions counted under the address's limit key (an IPv6 address by its /64).
    std::uint64_t ip_count(const IpAddress& ip) const;
    const ReassemblyBudget& reassembly() const noexcept { return reassembly_; }
    // Partial control messages 10 s old go, of quiet sessions too.
    void expire_partial_messages(std::int64_t now) { reassembly_.expire(now); }

    // Every session; no insert or erase while walking.
    Map::iterator begin() noexcept { return sessions_.begin(); }
    Map::iterator end() noexcept { return sessions_.end(); }
    Map::const_iterator begin() const noexcept { return sessions_.begin(); }
    Map::const_iterator end() const noexcept { return sessions_.end(); }

private:
    void count_ip(const IpAddress& ip);
    void uncount_ip(const IpAddress& ip);

    ReassemblyBudget reassembly_;   // outlives the sessions that keep fragments in it
    Map sessions_;
    std::unordered_multimap<crypto::Key32, std::uint32_t, Key32Hash> by_static_key_;
    std::unordered_multimap<SocketAddress, std::uint32_t, SocketAddressHash> tcp_by_peer_;
    std::unordered_map<IpAddress, std::uint64_t, SeededIpHash> per_ip_;
    std::uint32_t next_cid_;
    SessionHeap link_due_{&TimerSlots::link};
    SessionHeap idle_{&TimerSlots::idle};   // by a deadline no later than the real one
    SessionSet probing_{&TimerSlots::probe};
    SessionSet path_checks_{&TimerSlots::path};
};

}  // namespace mirantel
