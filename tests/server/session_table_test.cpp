// The session table: its indexes and per-address counts stay in step with every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "server/session_table.h"

namespace mirantel {
namespace {

SocketAddress addr(std::uint8_t host, std::uint16_t port) { return {IpAddress::v4(192, 0, 2, host), port}; }

// The client byte fills the whole static key, so two sessions with the same byte belong to the
// same client.
Session session_of(std::uint32_t cid, std::uint8_t client, SocketAddress peer, bool via_tcp = false) {
    Session s;
    s.cid = cid;
    s.static_key.fill(client);
    s.peer = peer;
    s.via_tcp = via_tcp;
    return s;
}

// The order in which the table lists cids is not part of what is tested, so longer lists are
// sorted before comparing.
std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(SessionTable, IndexesAndCountsFollowInsertAndErase) {
    SessionTable t(1, 7, 9);
    t.insert(session_of(1, 0xA, addr(1, 1000)));
    t.insert(session_of(2, 0xA, addr(1, 1001)));
    t.insert(session_of(3, 0xB, addr(2, 2000), true));
    t.insert(session_of(4, 0xC, addr(2, 2000), true));
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(t.ip_count(addr(1, 0).ip), 2u);
    EXPECT_EQ(t.ip_count(addr(2, 0).ip), 2u);
    crypto::Key32 a;
    a.fill(0xA);
    // Sessions 1 and 2 share key 0xA, yet only 1 comes back: the second argument is a cid to leave
    // out. Once 1 is erased the list is empty although 2 still lives.
    EXPECT_EQ(t.cids_of_client(a, 2), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(sorted(t.tcp_cids_of(addr(2, 2000))), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_TRUE(t.tcp_cids_of(addr(1, 1000)).empty()) << "UDP sessions are not in the TCP index";

    EXPECT_TRUE(t.erase(1));
    // A repeated erase reports false and must not lower the address count again: it goes from 2 to
    // 1, not to 0.
    EXPECT_FALSE(t.erase(1));
    EXPECT_TRUE(t.erase(3));
    EXPECT_EQ(t.find(1), nullptr);
    EXPECT_EQ(t.ip_count(addr(1, 0).ip), 1u);
    EXPECT_TRUE(t.cids_of_client(a, 2).empty());
    EXPECT_EQ(t.tcp_cids_of(addr(2, 2000)), (std::vector<std::uint32_t>{4}));
    EXPECT_TRUE(t.erase(2));
    EXPECT_EQ(t.ip_count(addr(1, 0).ip), 0u);
}

TEST(SessionTable, RoamingMovesTheCountUnlessTheNewAddressIsFull) {
    struct Row {
        const char* what;
        SocketAddress to;
        SessionTable::Roam expected;
        std::uint64_t old_count, new_count;
    };
    // Each round starts with one session on host 1 and two on host 2, under a limit of 2. Moving
    // to host 3 turns the counts 1 and 0 into 0 and 1; moving to host 2 would make 3 there, so it
    // is refused and the peer and both counts stay.
    const Row rows[] = {
        {"same IP, new port", addr(1, 1500), SessionTable::Roam::same_ip, 1, 1},
        {"new IP with room", addr(3, 3000), SessionTable::Roam::moved, 0, 1},
        {"new IP at its limit", addr(2, 3000), SessionTable::Roam::refused, 1, 2},
    };
    for (const Row& r : rows) {
        SessionTable t(1, 7, 9);
        Session& s = t.insert(session_of(1, 0xA, addr(1, 1000)));
        t.insert(session_of(2, 0xB, addr(2, 2000)));
        t.insert(session_of(3, 0xC, addr(2, 2001)));
        IpAddress old_ip;
        EXPECT_EQ(t.roam(s, r.to, 2, old_ip), r.expected) << r.what;
        EXPECT_EQ(s.peer, r.expected == SessionTable::Roam::refused ? addr(1, 1000) : r.to) << r.what;
        EXPECT_EQ(t.ip_count(addr(1, 0).ip), r.old_count) << r.what;
        EXPECT_EQ(t.ip_count(r.to.ip), r.new_count) << r.what;
        if (r.expected == SessionTable::Roam::moved) {
            EXPECT_EQ(old_ip, addr(1, 0).ip) << r.what;
        }
    }
}

// 2001:db8:0:N::host, and ::ffff:192.0.2.host (IPv4 mapped into IPv6).
SocketAddress v6(std::uint8_t network, std::uint8_t host) {
    SocketAddress a;
    a.ip.family = AddressFamily::ipv6;
    // The network number is byte 7, the last of the first 64 bits, so two addresses with the same
    // network number share a /64 and differ only in the host half.
    a.ip.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, network, 0, 0, 0, 0, 0, 0, 0, host};
    a.port = 4000;
    return a;
}
SocketAddress mapped(std::uint8_t host) {
    SocketAddress a;
    a.ip.family = AddressFamily::ipv6;
    a.ip.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, host};
    a.port = 4000;
    return a;
}

TEST(SessionTable, AnIpv6NetworkCountsAsOneAddress) {
    SessionTable t(1, 7, 9);
    Session& s = t.insert(session_of(1, 0xA, v6(1, 1)));
    t.insert(session_of(2, 0xB, v6(1, 2)));
    t.insert(session_of(3, 0xC, mapped(1)));
    EXPECT_EQ(t.ip_count(v6(1, 0xFF).ip), 2u) << "any address of the /64";
    EXPECT_EQ(t.ip_count(v6(2, 1).ip), 0u);
    EXPECT_EQ(t.ip_count(mapped(1).ip), 1u);
    EXPECT_EQ(t.ip_count(mapped(2).ip), 0u) << "a mapped IPv4 address counts alone, as IPv4 does";

    // The network is at its limit (2), yet moving within it is no new address.
    IpAddress old_ip;
    // The result is moved, not same_ip, as the address itself changed, but the network's count is
    // 2 before and after.
    EXPECT_EQ(t.roam(s, v6(1, 3), 2, old_ip), SessionTable::Roam::moved);
    EXPECT_EQ(old_ip, v6(1, 1).ip);
    EXPECT_EQ(t.ip_count(v6(1, 0).ip), 2u);
    // Network 5 now fills up with two sessions, so a third from outside is refused and stays
    // counted in network 1 until the next roam takes it to network 6.
    t.insert(session_of(4, 0xD, v6(5, 1)));
    t.insert(session_of(5, 0xE, v6(5, 2)));
    EXPECT_EQ(t.roam(s, v6(5, 3), 2, old_ip), SessionTable::Roam::refused) << "another full network";
    EXPECT_EQ(t.roam(s, v6(6, 3), 2, old_ip), SessionTable::Roam::moved);
    EXPECT_EQ(t.ip_count(v6(1, 0).ip), 1u);
    EXPECT_EQ(t.ip_count(v6(6, 0).ip), 1u);
}

// The first constructor argument is the first cid tried. From 0xFFFFFFFE the second draw passes
// 0xFFFFFFFF, wraps to 0, passes 1 and lands on 2.
TEST(SessionTable, FreshCidsSkipZeroAndTakenOnes) {
    SessionTable t(0xFFFFFFFEu, 7, 9);
    t.insert(session_of(0xFFFFFFFFu, 1, addr(1, 1)));
    t.insert(session_of(1, 2, addr(1, 2)));
    EXPECT_EQ(t.draw_cid(), 0xFFFFFFFEu);
    EXPECT_EQ(t.draw_cid(), 2u) << "0xFFFFFFFF and 1 are taken, 0 is never a cid";
    EXPECT_EQ(SessionTable(0, 7, 9).draw_cid(), 1u);
}

TEST(SessionTable, IdleFromNinetySecondsWithoutAPacket) {
    SessionTable t(1, 7, 9);
    const std::int64_t now = 1'000'000'000;
    // Exactly the timeout counts as idle, one microsecond less does not. The smallest int64 tests
    // the arithmetic: now - last_rx would overflow there, while last_rx plus the timeout does not.
    for (const auto& [cid, last_rx] : {std::pair<std::uint32_t, std::int64_t>{1, now - idle_timeout_us},
                                       {2, now - idle_timeout_us + 1},
                                       {3, std::numeric_limits<std::int64_t>::min()}}) {
        Session s = session_of(cid, static_cast<std::uint8_t>(cid), addr(1, static_cast<std::uint16_t>(cid)));
        s.last_rx = last_rx;
        t.insert(std::move(s));
    }
    EXPECT_EQ(sorted(t.idle_cids(now)), (std::vector<std::uint32_t>{1, 3}));
}

}  // namespace
}  // namespace mirantel
