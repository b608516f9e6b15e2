// server/discovery.h -- the "mirantel-disc" thread: the signed beacon on UDP 4434 (announced
// every 3 s on each IPv4 interface's broadcast address, and a reply to each client query) and
// the mDNS responder on UDP 5353. It never touches the engine.
//
// One thread owns a Discovery; it shares only `stop` and the logger.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/socket_wait.h"
#include "proto/diag.h"
#include "server/beacon.h"
#include "server/identity.h"
#include "server/lan_interfaces.h"
#include "server/mdns.h"

namespace mirantel {

inline constexpr std::int64_t disc_announce_interval_us = 3'000'000;
inline constexpr std::int64_t disc_refresh_interval_us = 15'000'000;
// The thread sleeps until a query arrives or a timed step is due; this long at most.
inline constexpr std::int64_t disc_longest_wait_us = 1'000'000;
inline constexpr std::size_t disc_beacon_batch = 32;
inline constexpr std::size_t disc_mdns_batch = 8;
inline constexpr std::size_t disc_rx_buffer_len = 1500;
inline constexpr std::size_t disc_fault_memory = 64;   // (kind, interface) pairs remembered as reported

// Why discovery may be quiet on an interface: a step that failed there.
enum class DiscoveryFault : std::uint8_t { mdns_join, mdns_interface, mdns_send, beacon_send };
inline constexpr std::size_t discovery_fault_kinds = 4;

// Failures counted by kind. The first failure of a kind on an interface is worth an event; the
// next one there only after the step has worked on it again, so a steady fault is one line,
// not one every 3 s.
class DiscoveryFaults {
public:
    // Counts the failure; true when it is the first of its kind on `where` since it last worked.
    bool failed(DiscoveryFault kind, const IpAddress& where);
    void worked(DiscoveryFault kind, const IpAddress& where);
    std::uint64_t count(DiscoveryFault kind) const noexcept { return counts_[static_cast<std::size_t>(kind)]; }

private:
    struct Reported {
        DiscoveryFault kind;
        IpAddress where;
        bool operator==(const Reported&) const = default;
    };
    std::array<std::uint64_t, discovery_fault_kinds> counts_{};
    std::vector<Reported> reported_;   // bounded: cleared when it outgrows any real interface list
};

// Test seams; all optional.
struct DiscoveryHooks {
    std::function<std::int64_t()> clock;                                   // monotonic_us
    std::function<std::vector<LanInterface>(bool unfiltered)> interfaces;  // list_lan_interfaces
};

struct DiscoveryContext {
    std::string name;
    ServerIdentity identity;
    diag::LoggerHandle logger;
    std::uint16_t udp_port = 0;
    std::uint16_t tcp_port = 0;          // 0 when TCP is off or not IPv4
    std::optional<IpAddress> bind_v4;    // the UDP socket's address when it is not 0.0.0.0
    bool advertise_on = false;
    bool discovery_flag = false;
    std::shared_ptr<std::atomic<bool>> stop;
    DiscoveryHooks hooks;
    // What the thread sleeps on between turns; the runtime wakes it to stop. Made by the thread
    // when absent.
    std::shared_ptr<platform::ReadinessWait> waiter = nullptr;
};

// The IPv4 entries discovery announces on: the list, narrowed to `bind_v4` when present.
std::vector<LanInterface> announced_interfaces(std::vector<LanInterface> list, const std::optional<IpAddress>& bind_v4);

// Senders discovery answers: any with `on`, else LAN and loopback addresses only.
bool discovery_sender_allowed(const IpAddress& sender, bool advertise_on) noexcept;

class Discovery {
public:
    // Derives the keys, reads the interfaces and opens both sockets; a socket that cannot be
    // opened raises its event ("disc_bind_fail" / "mdns_bind_fail") and stays closed.
    explicit Discovery(DiscoveryContext ctx);
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // False when both sockets failed: the thread has nothing to do.
    bool active() const noexcept { return beacon_.is_open() || mdns_.is_open(); }

    // One turn at `now`: interface refresh (every 15 s), beacon queries, announcements (every
    // 3 s, each preceded by asking again for the mDNS group on every interface), mDNS queries.
    void turn(std::int64_t now);

    // When a turn next has a timed step (the interface refresh or the announcement); queries
    // arriving earlier are what the thread also waits for, on wait_sockets().
    std::int64_t next_due() const noexcept;
    std::array<platform::NativeSocket, 2> wait_sockets() const noexcept;

    // Closes both sockets.
    void close() noexcept;

    const std::vector<LanInterface>& interfaces() const noexcept { return interfaces_; }
    const std::vector<IpAddress>& mdns_groups() const noexcept { return memberships_.joined(); }
    const DiscoveryFaults& faults() const noexcept { return faults_; }

private:
    std::vector<LanInterface> read_interfaces() const;
    void join_mdns_groups(std::int64_t now);
    void answer_queries(std::int64_t now);
    void announce(std::int64_t now);
    void mdns_announce(std::int64_t now);
    // Counts a failed (code != 0) or working step; the first failure on an interface is an event.
    void note(std::int64_t now, DiscoveryFault kind, const IpAddress& where, int code);
    void answer_mdns_queries(std::int64_t now);
    // Reads up to `limit` datagrams and hands each from an allowed sender to `on_datagram`.
    template <class OnDatagram>
    void receive_batches(platform::UdpSocket& socket, std::size_t limit, OnDatagram&& on_datagram);

    DiscoveryContext ctx_;
    BeaconKeys keys_;
    std::uint8_t flags_ = 0;
    bool broadcast_fallback_ = false;
    std::vector<LanInterface> interfaces_;
    platform::UdpSocket beacon_;
    platform::UdpSocket mdns_;
    MdnsMemberships memberships_;
    BeaconLimiter limiter_;
    DiscoveryFaults faults_;
    platform::UdpReceiveBatch rx_;
    // Unset until the first time: the first turn refreshes and announces whatever the clock says.
    std::optional<std::int64_t> last_refresh_;
    std::optional<std::int64_t> last_announcement_;
    std::optional<std::int64_t> last_mdns_answer_;
};

// The thread body: turns every 25 ms until `stop`, then closes the sockets.
void disc_thread_main(DiscoveryContext ctx);

}  // namespace mirantel
