/*
 * Makes the server findable on the local network, by signed beacons over UDP broadcast and by
 * mDNS, and keeps going when one of the two sockets is closed. A turn refreshes the interface
 * list, answers beacon queries, announces when due and then answers mDNS queries. Both receive
 * paths go through receive_batches and share its buffer. Timed sends and group joins report to
 * note(), which keeps a steady fault from being logged at each attempt. next_due() tells
 * disc_thread_main how long it may sleep before the next turn.
 */
#include "server/discovery.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/time_math.h"

namespace mirantel {
namespace {

// An unset time is due, which makes the first turn refresh and announce. The bound is inclusive:
// with a last time of 1'000'000 and an interval of 3'000'000, 4'000'000 is due and 3'999'999 is
// not.
bool due(const std::optional<std::int64_t>& last, std::int64_t now, std::int64_t interval) noexcept {
    return !last || elapsed_us(now, *last) >= interval;
}

// Zero means success to note(), so a failed send whose code is 0 or negative is raised to 1;
// otherwise it would clear the fault instead of reporting it.
int sent_code(const platform::IoResult& r) noexcept {
    return r.status == platform::IoStatus::ok ? 0 : std::max(r.code, 1);
}

// Whole seconds as eight bytes, most significant first: 3'500'000 us gives seven zero bytes and
// then 3. A negative clock gives zeros, since a cast to unsigned would turn it into a huge count.
BeaconField seconds_field(std::int64_t now) noexcept {
    const std::uint64_t seconds = now > 0 ? static_cast<std::uint64_t>(now) / 1'000'000 : 0;
    BeaconField f{};
    for (int i = 0; i < 8; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
    return f;
}

struct FaultEvent {
    std::uint16_t port;
    std::string_view message;
};

FaultEvent fault_event(DiscoveryFault kind) noexcept {
    switch (kind) {
    case DiscoveryFault::mdns_join: return {mdns_port, "mdns_join_fail"};
    case DiscoveryFault::mdns_interface: return {mdns_port, "mdns_if_fail"};
    case DiscoveryFault::mdns_send: return {mdns_port, "mdns_send_fail"};
    case DiscoveryFault::beacon_send: break;
    }
    return {beacon_port, "disc_send_fail"};
}

}  // namespace

bool DiscoveryFaults::failed(DiscoveryFault kind, const IpAddress& where) {
    // Counted before the duplicate test, so count() includes the failures that raise no event.
    ++counts_[static_cast<std::size_t>(kind)];
    const Reported r{kind, where};
    if (std::find(reported_.begin(), reported_.end(), r) != reported_.end()) return false;
    // Forgetting the whole list keeps it bounded; the price is that pairs still failing are
    // reported once more.
    if (reported_.size() >= disc_fault_memory) reported_.clear();
    reported_.push_back(r);
    return true;
}

void DiscoveryFaults::worked(DiscoveryFault kind, const IpAddress& where) {
    std::erase(reported_, Reported{kind, where});
}

std::vector<LanInterface> announced_interfaces(std::vector<LanInterface> list, const std::optional<IpAddress>& bind_v4) {
    if (bind_v4) list = narrow_to_bind_address(std::move(list), *bind_v4);
    std::erase_if(list, [](const LanInterface& e) { return e.address.family != AddressFamily::ipv4; });
    return list;
}

bool discovery_sender_allowed(const IpAddress& sender, bool advertise_on) noexcept {
    return advertise_on || is_lan_address(sender) || is_loopback_address(sender);
}

// After the move the body reads ctx_, not the emptied ctx. interfaces_ must be filled before the
// mDNS groups are joined at the end, as the join works from that list.
Discovery::Discovery(DiscoveryContext ctx) : ctx_(std::move(ctx)), rx_(disc_beacon_batch, disc_rx_buffer_len) {
    keys_.ed25519_seed = ctx_.identity.ed25519_seed;
    keys_.ed25519_public = ctx_.identity.ed25519_public();
    keys_.x25519_public = ctx_.identity.x25519_public();
    flags_ = beacon_flags(ctx_.tcp_port, ctx_.discovery_flag);
    broadcast_fallback_ = ctx_.advertise_on || ctx_.discovery_flag;
    interfaces_ = read_interfaces();

    const std::int64_t now = ctx_.hooks.clock ? ctx_.hooks.clock() : platform::monotonic_us();
    auto fail = [&](std::uint16_t port, int code, std::string_view what) {
        diag::emit(ctx_.logger, now, LogLevel::warn, diag::Domain::disc, diag::EventCode::SERVER_START, 0, port,
                   static_cast<std::uint64_t>(code), what);
    };

    if (auto s = platform::UdpSocket::open_shared_v4(beacon_port)) {
        beacon_ = std::move(*s);
    } else {
        fail(beacon_port, s.error().code, "disc_bind_fail");
    }

    if (auto s = platform::UdpSocket::open_shared_v4(mdns_port)) {
        mdns_ = std::move(*s);
        // Our own announcements need not come back to us; a refusal changes nothing else.
        (void)mdns_.set_multicast_loop(false);
        // Receivers drop mDNS that may have crossed a router (hop limit below 255); without it
        // lenient receivers still take the messages.
        (void)mdns_.set_multicast_ttl(mdns_multicast_ttl);
    } else {
        fail(mdns_port, s.error().code, "mdns_bind_fail");
    }
    if (mdns_.is_open()) join_mdns_groups(now);
}

Discovery::~Discovery() = default;

// Entries of other address families may stay in the list, which is why the sending loops test for
// IPv4 themselves.
std::vector<LanInterface> Discovery::read_interfaces() const {
    auto list = ctx_.hooks.interfaces ? ctx_.hooks.interfaces(ctx_.advertise_on) : list_lan_interfaces(ctx_.advertise_on);
    if (ctx_.bind_v4) list = narrow_to_bind_address(std::move(list), *ctx_.bind_v4);
    return list;
}

void Discovery::turn(std::int64_t now) {
    // The refresh goes first so that an announcement in the same turn uses the new addresses.
    // Intervals run from the turn that did the work, so a late turn causes no burst of catching
    // up.
    if (due(last_refresh_, now, disc_refresh_interval_us)) {
        interfaces_ = read_interfaces();
        last_refresh_ = now;
    }
    if (beacon_.is_open()) answer_queries(now);
    if (due(last_announcement_, now, disc_announce_interval_us)) {
        announce(now);
        last_announcement_ = now;
    }
    if (mdns_.is_open()) answer_mdns_queries(now);
}

void Discovery::join_mdns_groups(std::int64_t now) {
    memberships_.refresh(interfaces_, [&](const IpAddress& ip) {
        const platform::Status s = mdns_.join_multicast_group(mdns_group(), ip);
        note(now, DiscoveryFault::mdns_join, ip, s ? 0 : std::max(s.error().code, 1));
        return static_cast<bool>(s);
    });
}

void Discovery::note(std::int64_t now, DiscoveryFault kind, const IpAddress& where, int code) {
    // Success re-arms the event for this pair: fail, fail, work, fail logs the first and the last
    // failure.
    if (code == 0) {
        faults_.worked(kind, where);
        return;
    }
    if (!faults_.failed(kind, where)) return;
    const FaultEvent e = fault_event(kind);
    diag::emit(ctx_.logger, now, LogLevel::warn, diag::Domain::disc, diag::EventCode::SERVER_START, 0, e.port,
               static_cast<std::uint64_t>(code), e.message);
}

void Discovery::answer_queries(std::int64_t now) {
    receive_batches(beacon_, disc_beacon_batch, [&](std::span<const std::uint8_t> bytes, const SocketAddress& from) {
        const auto field = parse_beacon_query(bytes);
        if (!field) return;
        // Asked after parsing, so datagrams that are no query do not reach the limiter.
        if (!limiter_.allow(from.ip, now)) return;
        // The reply carries the query's own field back, where an announcement carries the time in
        // seconds.
        auto reply = build_beacon(keys_, beacon_kind_reply, flags_, ctx_.udp_port, ctx_.tcp_port, *field, ctx_.name);
        if (reply) (void)beacon_.send_to(*reply, from);
    });
}

void Discovery::announce(std::int64_t now) {
    if (beacon_.is_open()) {
        auto beacon = build_beacon(keys_, beacon_kind_announcement, flags_, ctx_.udp_port, ctx_.tcp_port,
                                   seconds_field(now), ctx_.name);
        if (beacon) {
            bool any = false;
            for (const LanInterface& e : interfaces_) {
                if (e.address.family != AddressFamily::ipv4 || !e.broadcast) continue;
                const platform::IoResult r = beacon_.send_to(*beacon, SocketAddress{*e.broadcast, beacon_port});
                note(now, DiscoveryFault::beacon_send, e.address, sent_code(r));
                // Set by the attempt, not by its success: a failed send on a real interface does
                // not trigger the fallback.
                any = true;
            }
            if (!any && broadcast_fallback_) {
                const IpAddress all = IpAddress::v4(255, 255, 255, 255);
                note(now, DiscoveryFault::beacon_send, all, sent_code(beacon_.send_to(*beacon, {all, beacon_port})));
            }
        }
    }
    if (mdns_.is_open()) {
        // Asked again on every announcement: a link made again since the last one has lost its
        // membership, and queries on it would go unanswered until the next refresh.
        join_mdns_groups(now);
        mdns_announce(now);
    }
}

void Discovery::mdns_announce(std::int64_t now) {
    for (const LanInterface& e : interfaces_) {
        if (e.address.family != AddressFamily::ipv4) continue;
        // Without it the message would leave by whatever the routing table says, or not at all.
        const platform::Status chosen = mdns_.set_multicast_interface(e.address);
        note(now, DiscoveryFault::mdns_interface, e.address, chosen ? 0 : std::max(chosen.error().code, 1));
        if (!chosen) continue;
        const auto message = build_mdns_message(keys_.ed25519_public, keys_.x25519_public, ctx_.name, e.address,
                                                ctx_.udp_port, ctx_.tcp_port);
        note(now, DiscoveryFault::mdns_send, e.address, sent_code(mdns_.send_to(message, {mdns_group(), mdns_port})));
    }
}

void Discovery::answer_mdns_queries(std::int64_t now) {
    receive_batches(mdns_, disc_mdns_batch, [&](std::span<const std::uint8_t> bytes, const SocketAddress&) {
        // Tested per datagram, because the first answer sets last_mdns_answer_ to this same `now`:
        // of three queries in one batch, the first is answered and the others find the interval
        // still running. The answer goes to the group, not to the asker alone.
        if (!due(last_mdns_answer_, now, mdns_answer_interval_us)) return;
        if (!mdns_query_mentions_service(bytes)) return;
        mdns_announce(now);
        last_mdns_answer_ = now;
    });
}

template <class OnDatagram>
void Discovery::receive_batches(platform::UdpSocket& socket, std::size_t limit, OnDatagram&& on_datagram) {
    // Caps the work of one turn, so a busy socket cannot hold up the announcements.
    std::size_t budget = limit;
    while (budget > 0) {
        const platform::IoResult r = socket.receive_batch(rx_, budget);
        if (r.status != platform::IoStatus::ok) {
            // Would-block or a hard error ends the batch; a one-datagram error is skipped.
            if (r.status != platform::IoStatus::transient && r.status != platform::IoStatus::interrupted) return;
            // An error costs one unit of the budget, so a run of them still ends the loop.
            --budget;
            continue;
        }
        if (r.bytes == 0) return;
        // On success r.bytes holds the number of datagrams, not octets. From a limit of 32, a read
        // of 20 leaves 12 for the next one.
        budget -= r.bytes;
        for (std::size_t i = 0; i < r.bytes; ++i) {
            if (rx_.truncated(i)) continue;   // longer than any datagram worth reading
            if (!discovery_sender_allowed(rx_.from(i).ip, ctx_.advertise_on)) continue;
            // The bytes live in rx_, which the next read reuses, so a handler must be done with
            // them when it returns.
            on_datagram(rx_.bytes(i), rx_.from(i));
        }
    }
}

std::int64_t Discovery::next_due() const noexcept {
    // Never done yet: due at once.
    if (!last_refresh_ || !last_announcement_) return 0;
    return std::min(add_us(*last_refresh_, disc_refresh_interval_us),
                    add_us(*last_announcement_, disc_announce_interval_us));
}

std::array<platform::NativeSocket, 2> Discovery::wait_sockets() const noexcept {
    return {beacon_.native(), mdns_.native()};
}

void Discovery::close() noexcept {
    beacon_.close();
    mdns_.close();
}

void disc_thread_main(DiscoveryContext ctx) {
    // What the loop needs is copied out of ctx before the move into Discovery empties it.
    const auto clock = ctx.hooks.clock ? ctx.hooks.clock : platform::monotonic_us;
    const auto stop = ctx.stop;
    const auto waiter = ctx.waiter ? ctx.waiter : std::make_shared<platform::ReadinessWait>();
    Discovery discovery(std::move(ctx));
    if (!discovery.active()) return;
    while (!stop->load()) {
        discovery.turn(clock());
        // The time left is the due time minus the clock: 600'000 us is waited in full, 2'900'000
        // is cut to 1'000'000, and a time already past becomes 0. The upper limit also bounds how
        // long a stop without a wake goes unseen.
        const std::int64_t wait = std::clamp<std::int64_t>(elapsed_us(discovery.next_due(), clock()), 0,
                                                           disc_longest_wait_us);
        (void)waiter->wait(discovery.wait_sockets(), wait);
    }
    discovery.close();
}

}  // namespace mirantel
