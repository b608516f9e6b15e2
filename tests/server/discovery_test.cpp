// LAN discovery inside a private pair of network namespaces (tests/support/netlab.h): the
// server side has lan0 10.77.1.1/24 and lan1 192.168.77.1/24, the client side b0 10.77.1.2 and
// b1 192.168.77.2. Nothing here reaches a real network.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "server/discovery.h"
#include "server/runtime.h"
#include "tests/server/dns_reader.h"
#include "tests/support/crypto_env.h"
#include "tests/support/netlab.h"

namespace mirantel {
namespace {

// Drives Discovery with real datagrams between the two namespaces and checks the bytes that come
// back, the events logged and the interfaces used. Tests hand a made-up time to each turn, mostly
// through turn_and_collect, so limits of several seconds are checked without waiting for them.
// Discovery must exist before a client sends, because its constructor opens the sockets in which
// queries wait for the next turn. The final test differs: there Runtime answers on a thread of its
// own and the test only sends and listens.
const IpAddress server_a = IpAddress::v4(10, 77, 1, 1);
const IpAddress server_b = IpAddress::v4(192, 168, 77, 1);
const IpAddress client_a = IpAddress::v4(10, 77, 1, 2);
const IpAddress client_b = IpAddress::v4(192, 168, 77, 2);
// A sender outside the private ranges. The client namespace has to own it as well, since
// client_socket binds to it.
const IpAddress client_public = IpAddress::v4(203, 0, 113, 9);
// In microseconds, so this is second 100; announcements sent at t0 are expected to carry that 100
// in their field.
constexpr std::int64_t t0 = 100'000'000;   // the clock the tests hand to each turn
constexpr std::int64_t settle_us = 150'000;   // how long a test waits for a datagram that must not come

struct Datagram {
    std::vector<std::uint8_t> bytes;
    SocketAddress from;
};

// The keys are fixed patterns, so each call gives the same identity. expect_signed_beacon relies
// on this: it calls here again to derive the public key that a beacon must carry.
ServerIdentity lab_identity() {
    ServerIdentity id;
    for (std::size_t i = 0; i < 32; ++i) {
        id.ed25519_seed[i] = static_cast<std::uint8_t>(i + 3);
        id.x25519_private[i] = static_cast<std::uint8_t>(90 + i);
    }
    return id;
}

// Each call makes a new logger, so a test that drains events sees only those of its own Discovery.
// A tcp_port of 0 means there is no TCP port to advertise.
DiscoveryContext lab_context(std::uint16_t tcp_port = 0) {
    DiscoveryContext ctx;
    ctx.name = "Lab Radio";
    ctx.identity = lab_identity();
    ctx.logger = diag::make_logger(LogLevel::info, diag::DigestSalt{});
    ctx.udp_port = 4433;
    ctx.tcp_port = tcp_port;
    ctx.stop = std::make_shared<std::atomic<bool>>(false);
    return ctx;
}

// Client-side sockets.
platform::UdpSocket client_socket(const IpAddress& ip) {
    platform::UdpSocket s;
    // Only the opening has to run in the client namespace: a socket stays in the namespace where
    // it was created, so tests use it from the server side afterwards. Port 0 lets the system
    // choose a free port.
    test::netlab().in_client([&] {
        auto r = platform::UdpSocket::open_bound(SocketAddress{ip, 0});
        // ASSERT leaves only the lambda. After a failure the helper still returns, with a
        // default-constructed socket, and the test goes on to its next step.
        ASSERT_TRUE(r) << r.error().text;
        s = std::move(*r);
    });
    return s;
}

// Receives on a fixed port at any client address, which broadcasts and multicasts need;
// client_socket gets only what is sent to its own address and port.
platform::UdpSocket client_listener(std::uint16_t port) {
    platform::UdpSocket s;
    test::netlab().in_client([&] {
        auto r = platform::UdpSocket::open_shared_v4(port);
        ASSERT_TRUE(r) << r.error().text;
        s = std::move(*r);
    });
    return s;
}

// Turns `d` at `now` (again and again: nothing repeats at the same time) until `want`
// datagrams reached `sock`, or the wait runs out; then waits a little more for extras.
std::vector<Datagram> turn_and_collect(Discovery& d, std::int64_t now, platform::UdpSocket& sock, std::size_t want,
                                       bool (*keep)(const Datagram&) = nullptr) {
    // With `want` at 0 the loop below is skipped and `d` is turned exactly once, which is how
    // tests check for silence. Datagrams that `keep` rejects are dropped and don't count towards
    // `want`.
    std::vector<Datagram> got;
    std::vector<std::uint8_t> buf(2048);
    for (int round = 0; round < 40 && got.size() < want; ++round) {
        d.turn(now);
        for (;;) {
            Datagram g;
            // Waits up to 50 ms while datagrams are still due, then only empties the queue. If
            // nothing arrives, 40 rounds take about 2 s before the caller sees a short result.
            const auto r = sock.receive_wait(buf, g.from, got.size() < want ? 50'000 : 0);
            if (r.status != platform::IoStatus::ok) break;
            // The buffer is reused for each datagram, so only the received length is copied;
            // otherwise sizes would be wrong and old bytes would show.
            g.bytes.assign(buf.begin(), buf.begin() + static_cast<long>(r.bytes));
            if (!keep || keep(g)) got.push_back(std::move(g));
        }
    }
    // One more turn at the same time: a repeat that should have been held back shows up here as an
    // extra, and the callers' exact counts fail.
    d.turn(now);
    for (;;) {
        Datagram g;
        const auto r = sock.receive_wait(buf, g.from, settle_us);
        if (r.status != platform::IoStatus::ok) break;
        g.bytes.assign(buf.begin(), buf.begin() + static_cast<long>(r.bytes));
        if (!keep || keep(g)) got.push_back(std::move(g));
    }
    return got;
}

// Builds a query of `len` bytes, at least 14: "MRD1", the bytes 1 and 0, eight bytes derived from
// `tag`, then zeros. A reply echoes those eight bytes, so a different tag for each query shows
// which one was answered.
std::vector<std::uint8_t> beacon_query(std::size_t len, std::uint8_t tag) {
    std::vector<std::uint8_t> q(len, 0);
    q[0] = 'M', q[1] = 'R', q[2] = 'D', q[3] = '1', q[4] = 1, q[5] = 0;
    for (std::size_t i = 6; i < 14; ++i) q[i] = static_cast<std::uint8_t>(tag + i);
    return q;
}

void send(platform::UdpSocket& s, const std::vector<std::uint8_t>& bytes, const SocketAddress& to) {
    // ASSERT needs a void function and returns only from this helper, so after a failed send the
    // calling test still runs on.
    ASSERT_EQ(s.send_to(bytes, to).status, platform::IoStatus::ok);
}

// Checks a beacon's framing and signature against the lab identity.
void expect_signed_beacon(const std::vector<std::uint8_t>& b, std::uint8_t kind, std::uint8_t flags,
                          std::uint16_t udp_port = 4433, int tcp_port = -1) {
    const std::string name = "Lab Radio";
    // Must stay fatal and come first, since the checks below index into the beacon. For the
    // nine-letter name the size is 156, with the signature in bytes 92 to 155.
    ASSERT_EQ(b.size(), 147 + name.size());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "MRD1");
    EXPECT_EQ(b[4], kind);
    EXPECT_EQ(b[5], flags);
    EXPECT_EQ(b[6] << 8 | b[7], udp_port);
    // Bit 0 of the flags says that a TCP port is advertised. With the default of -1 the expected
    // port follows from that bit: 4433 when set, 0 when clear. A caller whose ports are chosen by
    // the system passes the real one.
    EXPECT_EQ(b[8] << 8 | b[9], tcp_port >= 0 ? tcp_port : (flags & 1 ? 4433 : 0));
    const crypto::Key32 ed = lab_identity().ed25519_public();
    EXPECT_TRUE(std::equal(ed.begin(), ed.end(), b.begin() + 50));
    // The signature starts right after the name, at 83 + 9 = 92, and runs to the end of the
    // beacon.
    EXPECT_TRUE(crypto::ed25519_verify(ed, std::span(b).subspan(83 + name.size()), beacon_signed_message(b)));
}

// Reads bytes 10 to 17 as a big-endian number. In a reply these are the query's bytes 6 to 13; in
// an announcement they are the time in whole seconds.
std::uint64_t field_of(const std::vector<std::uint8_t>& b) {
    std::uint64_t v = 0;
    for (std::size_t i = 10; i < 18; ++i) v = v << 8 | b[i];
    return v;
}

class DiscoveryLab : public ::testing::Test {
protected:
    void SetUp() override { MIRANTEL_REQUIRE_NETLAB(); }
};

TEST_F(DiscoveryLab, QueryOf192BytesGetsASignedReplyAnd191IsIgnored) {
    Discovery d(lab_context());
    ASSERT_TRUE(d.active());
    auto client = client_socket(client_a);
    // Both queries are queued before the first turn. Their tags differ, so the reply's field
    // proves that it belongs to the 192-byte query and not to the shorter one.
    send(client, beacon_query(191, 0x10), {server_a, beacon_port});
    send(client, beacon_query(192, 0x40), {server_a, beacon_port});
    const auto replies = turn_and_collect(d, t0, client, 1);
    ASSERT_EQ(replies.size(), 1u);
    expect_signed_beacon(replies[0].bytes, beacon_kind_reply, 0x02);
    EXPECT_EQ(field_of(replies[0].bytes), 0x464748494a4b4c4dull);   // the 192-byte query's bytes 6..13
    EXPECT_EQ(replies[0].from, (SocketAddress{server_a, beacon_port}));
}

TEST_F(DiscoveryLab, SixQueriesInASecondGetFiveRepliesAndASeventhASecondLaterGetsOne) {
    Discovery d(lab_context());
    auto client = client_socket(client_b);
    // All six arrive before the first turn and are handled at the same clock time, so the sixth
    // goes over the limit of five.
    for (std::uint8_t i = 0; i < 6; ++i) send(client, beacon_query(200, i), {server_b, beacon_port});
    EXPECT_EQ(turn_and_collect(d, t0, client, 5).size(), 5u);
    send(client, beacon_query(192, 7), {server_b, beacon_port});
    // One microsecond before the second is over the limit still holds. This query is used up
    // without a reply, so the turn at t0 + 1'000'000 has only the next one to answer.
    EXPECT_EQ(turn_and_collect(d, t0 + 999'999, client, 0).size(), 0u);
    send(client, beacon_query(192, 8), {server_b, beacon_port});
    const auto late = turn_and_collect(d, t0 + 1'000'000, client, 1);
    ASSERT_EQ(late.size(), 1u);
    // Byte 17 is the last echoed byte, tag + 13. The value 21 shows that the reply is for tag 8
    // and not a late one for tag 7, which would give 20.
    EXPECT_EQ(late[0].bytes[17], 8 + 13);
}

TEST_F(DiscoveryLab, QueriesFromPublicAddressesAreAnsweredOnlyWhenAdvertisingIsOn) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "auto");
        DiscoveryContext ctx = lab_context();
        ctx.advertise_on = on;
        // Built anew in each pass and destroyed at its end, which frees the beacon port for the
        // next.
        Discovery d(std::move(ctx));
        auto client = client_socket(client_public);
        send(client, beacon_query(192, 1), {server_a, beacon_port});
        EXPECT_EQ(turn_and_collect(d, t0, client, on ? 1 : 0).size(), on ? 1u : 0u);
    }
}

bool is_announcement(const Datagram& g) { return g.bytes.size() > 4 && g.bytes[4] == beacon_kind_announcement; }

TEST_F(DiscoveryLab, AnnouncementsGoToEachLanBroadcastAddressEveryThreeSeconds) {
    for (std::uint16_t tcp : {std::uint16_t{0}, std::uint16_t{4433}}) {
        SCOPED_TRACE(tcp);
        Discovery d(lab_context(tcp));
        // Opened before the first turn, because a broadcast sent while nobody listens is lost.
        auto listener = client_listener(beacon_port);
        const std::uint8_t flags = tcp ? 0x03 : 0x02;

        auto first = turn_and_collect(d, t0, listener, 2, is_announcement);
        ASSERT_EQ(first.size(), 2u);   // lan0 and lan1; never docker0 or the link without carrier
        std::vector<IpAddress> from;
        for (const auto& g : first) {
            expect_signed_beacon(g.bytes, beacon_kind_announcement, flags);
            // The field holds the clock in seconds: t0 is 100'000'000 µs, hence 100 here and 103
            // three seconds later.
            EXPECT_EQ(field_of(g.bytes), 100u);
            from.push_back(g.from.ip);
        }
        // The order in which the two interfaces' datagrams arrive is not fixed, so the senders are
        // sorted before comparing.
        std::sort(from.begin(), from.end());
        EXPECT_EQ(from, (std::vector<IpAddress>{server_a, server_b}));

        EXPECT_EQ(turn_and_collect(d, t0 + 2'999'999, listener, 0, is_announcement).size(), 0u);
        auto next = turn_and_collect(d, t0 + 3'000'000, listener, 2, is_announcement);
        ASSERT_EQ(next.size(), 2u);
        for (const auto& g : next) EXPECT_EQ(field_of(g.bytes), 103u);
    }
}

TEST_F(DiscoveryLab, BoundToOneAddressOnlyThatInterfaceIsAnnounced) {
    DiscoveryContext ctx = lab_context();
    // The bound address selects the interface for both halves: the list, the joined multicast
    // group and the broadcast are all expected to be lan1's alone.
    ctx.bind_v4 = server_b;
    Discovery d(std::move(ctx));
    ASSERT_EQ(d.interfaces().size(), 1u);
    EXPECT_EQ(d.interfaces()[0].name, "lan1");
    EXPECT_EQ(d.mdns_groups(), (std::vector<IpAddress>{server_b}));
    auto listener = client_listener(beacon_port);
    const auto got = turn_and_collect(d, t0, listener, 1, is_announcement);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from.ip, server_b);
}

TEST_F(DiscoveryLab, InterfacesAreReadAgainEvery15Seconds) {
    const LanInterface lan0{"lan0", server_a, IpAddress::v4(10, 77, 1, 255)};
    const LanInterface lan1{"lan1", server_b, IpAddress::v4(192, 168, 77, 255)};
    auto current = std::make_shared<std::vector<LanInterface>>(std::vector<LanInterface>{lan0});
    DiscoveryContext ctx = lab_context();
    // The hook shares `current` with the test, so assigning to it later changes what the next
    // reading returns. This needs no lock, since discovery runs here only inside the test's own
    // calls to turn.
    ctx.hooks.interfaces = [current](bool) { return *current; };
    Discovery d(std::move(ctx));
    auto listener = client_listener(beacon_port);
    EXPECT_EQ(turn_and_collect(d, t0, listener, 1, is_announcement).size(), 1u);
    *current = {lan0, lan1};   // a second adapter comes up
    // An announcement is due at 3 s but a new reading is not, so lan1 stays unknown until the turn
    // at 15 s, which reads the list before it announces.
    EXPECT_EQ(turn_and_collect(d, t0 + 3'000'000, listener, 1, is_announcement).size(), 1u);
    EXPECT_EQ(d.mdns_groups(), (std::vector<IpAddress>{server_a}));
    EXPECT_EQ(turn_and_collect(d, t0 + 15'000'000, listener, 2, is_announcement).size(), 2u);
    EXPECT_EQ(d.mdns_groups(), (std::vector<IpAddress>{server_a, server_b}));
    *current = {lan1};
    // Removal works the same way: at 30 s lan0 is gone from the list, so its broadcast stops and
    // its multicast group is dropped.
    EXPECT_EQ(turn_and_collect(d, t0 + 30'000'000, listener, 1, is_announcement).size(), 1u);
    EXPECT_EQ(d.mdns_groups(), (std::vector<IpAddress>{server_b}));
}

TEST_F(DiscoveryLab, APortHeldExclusivelyStopsOnlyThatHalf) {
    // A socket without address reuse on 0.0.0.0:4434 keeps the beacon from binding.
    auto holder = platform::UdpSocket::open_bound(SocketAddress{IpAddress::v4(0, 0, 0, 0), beacon_port});
    ASSERT_TRUE(holder) << holder.error().text;
    DiscoveryContext ctx = lab_context();
    // Copied before the context is moved into Discovery, because the events are drained through it
    // afterwards.
    auto logger = ctx.logger;
    Discovery d(std::move(ctx));
    // Still active although the beacon has no socket: the mDNS half carries on by itself, and the
    // single event below shows that nothing else failed.
    EXPECT_TRUE(d.active());
    const auto events = diag::drain_events(*logger);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_code(), diag::EventCode::SERVER_START);
    EXPECT_EQ(events[0].level(), LogLevel::warn);
    EXPECT_EQ(events[0].domain(), diag::Domain::disc);
    EXPECT_EQ(events[0].a, beacon_port);
    EXPECT_EQ(events[0].b, static_cast<std::uint64_t>(EADDRINUSE));
    EXPECT_EQ(events[0].message(), "disc_bind_fail");
}

TEST_F(DiscoveryLab, AnInterfaceDiscoveryCannotUseIsReportedOncePerStep) {
    // An address no link here has: the group cannot be joined on it, it cannot be the multicast
    // interface, and its broadcast address has no route.
    const LanInterface ghost{"lan9", IpAddress::v4(10, 99, 0, 1), IpAddress::v4(10, 99, 0, 255)};
    DiscoveryContext ctx = lab_context();
    ctx.hooks.interfaces = [ghost](bool) { return std::vector<LanInterface>{ghost}; };
    auto logger = ctx.logger;
    Discovery d(std::move(ctx));
    // Three turns, each one announce interval after the last, so each tries to announce again.
    // Every failure is counted, but only the first of each kind may be logged.
    for (int i = 0; i < 3; ++i) d.turn(t0 + i * disc_announce_interval_us);

    std::vector<std::string> messages;
    for (const auto& e : diag::drain_events(*logger)) {
        EXPECT_EQ(e.event_code(), diag::EventCode::SERVER_START);
        EXPECT_EQ(e.level(), LogLevel::warn);
        EXPECT_EQ(e.domain(), diag::Domain::disc);
        EXPECT_NE(e.b, 0u) << e.message();   // the system's reason
        // The first number of an event is the port of the half that failed, told here by the
        // message's prefix; the second is the system's error number.
        EXPECT_EQ(e.a, e.message().starts_with("mdns") ? mdns_port : beacon_port) << e.message();
        messages.emplace_back(e.message());
    }
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"disc_send_fail", "mdns_if_fail", "mdns_join_fail"}));
    EXPECT_TRUE(d.mdns_groups().empty());
    EXPECT_EQ(d.faults().count(DiscoveryFault::mdns_join), 4u);   // at start and before each announcement
    EXPECT_EQ(d.faults().count(DiscoveryFault::mdns_interface), 3u);
    // When the multicast interface can't be set, the mDNS message is not sent at all. It would
    // otherwise leave through whichever interface the system picks, so the failure counts as
    // mdns_interface and not as mdns_send.
    EXPECT_EQ(d.faults().count(DiscoveryFault::mdns_send), 0u);   // nothing is sent by the wrong way
    EXPECT_EQ(d.faults().count(DiscoveryFault::beacon_send), 3u);
}

// failed() returns true when the failure deserves an event: the first for that pair of step and
// address, or the first since worked() was called for the same pair.
TEST(DiscoveryFaults, AFaultIsWorthAnEventAgainOnlyAfterTheStepWorked) {
    DiscoveryFaults f;
    const IpAddress a = IpAddress::v4(10, 0, 0, 1), b = IpAddress::v4(10, 0, 0, 2);
    EXPECT_TRUE(f.failed(DiscoveryFault::mdns_send, a));
    EXPECT_FALSE(f.failed(DiscoveryFault::mdns_send, a));
    EXPECT_TRUE(f.failed(DiscoveryFault::mdns_send, b));        // another interface
    EXPECT_TRUE(f.failed(DiscoveryFault::mdns_join, a));        // another step
    f.worked(DiscoveryFault::mdns_send, a);
    EXPECT_TRUE(f.failed(DiscoveryFault::mdns_send, a));
    // The success on `a` leaves the state of `b` alone, so this failure is still a repeat.
    EXPECT_FALSE(f.failed(DiscoveryFault::mdns_send, b));
    // The count covers all addresses and repeats, and worked() doesn't reset it: three failures on
    // `a` and two on `b` make 5.
    EXPECT_EQ(f.count(DiscoveryFault::mdns_send), 5u);
    EXPECT_EQ(f.count(DiscoveryFault::mdns_join), 1u);
    EXPECT_EQ(f.count(DiscoveryFault::beacon_send), 0u);
}

// ---- mDNS ------------------------------------------------------------------------------------

std::vector<std::uint8_t> browse_query(const std::string& service_label, bool response = false) {
    // A 12-byte DNS header with one question. 0x84 sets the response and authoritative bits, which
    // turns the same question into a message that must not be answered.
    std::vector<std::uint8_t> q = {0, 0, static_cast<std::uint8_t>(response ? 0x84 : 0), 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const std::string& l : {service_label, std::string("_udp"), std::string("local")}) {
        // DNS writes a name as labels, each after its length: "_udp" becomes 4 and then the four
        // letters.
        q.push_back(static_cast<std::uint8_t>(l.size()));
        q.insert(q.end(), l.begin(), l.end());
    }
    // A zero ends the name; then come type 12 (PTR) and class 1 (IN), two bytes each.
    q.insert(q.end(), {0, 0, 12, 0, 1});
    return q;
}

// A response from the server side (the client side hears its own multicast too).
bool is_mdns_response(const Datagram& g) {
    const bool from_server = g.from.ip == server_a || g.from.ip == server_b;
    return from_server && g.bytes.size() > 2 && (g.bytes[2] & 0x80) != 0;
}

class MdnsLab : public DiscoveryLab {
protected:
    void SetUp() override {
        DiscoveryLab::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // sockets below would be opened with no lab to open them in.
        if (IsSkipped()) return;
        listener_ = client_listener(mdns_port);
        // Group membership is per interface; joining on both lets one socket hear what the server
        // sends from lan0 and from lan1.
        for (const IpAddress& ip : {client_a, client_b}) ASSERT_TRUE(listener_.join_multicast_group(mdns_group(), ip));
        // Queries leave through b0 only, so a single query reaches the server on lan0. The tests
        // still expect an answer from both of its interfaces.
        ASSERT_TRUE(listener_.set_multicast_interface(client_a));
    }
    void query(const std::vector<std::uint8_t>& q) { send(listener_, q, {mdns_group(), mdns_port}); }
    std::vector<Datagram> responses(Discovery& d, std::int64_t now, std::size_t want) {
        return turn_and_collect(d, now, listener_, want, is_mdns_response);
    }
    platform::UdpSocket listener_;
};

TEST_F(MdnsLab, EachInterfaceAnnouncesItsOwnAddress) {
    Discovery d(lab_context(4433));
    const auto got = responses(d, t0, 2);
    ASSERT_EQ(got.size(), 2u);
    for (const Datagram& g : got) {
        auto msg = test::read_dns(g.bytes);
        ASSERT_TRUE(msg);
        ASSERT_EQ(msg->answers.size(), 4u);
        // The fourth answer is the address record, whose data is the four address bytes; the third
        // is the TXT record, which ends with the TCP port.
        const auto& a = msg->answers[3].rdata;
        ASSERT_EQ(a.size(), 4u);
        EXPECT_EQ(IpAddress::v4(a[0], a[1], a[2], a[3]), g.from.ip);   // sent from the interface it names
        EXPECT_EQ(g.from.port, mdns_port);
        EXPECT_EQ(test::txt_strings(msg->answers[2].rdata).back(), "tcp=4433");
    }
}

TEST_F(MdnsLab, QueriesAreAnsweredAtMostOnceInTwoSecondsAndResponsesNever) {
    Discovery d(lab_context());
    ASSERT_EQ(responses(d, t0, 2).size(), 2u);   // the first turn's announcement
    query(browse_query("_mirantel"));
    // Answered only half a second after the announcement, so announcements don't count towards the
    // two-second limit between answers.
    EXPECT_EQ(responses(d, t0 + 500'000, 2).size(), 2u);
    query(browse_query("_mirantel"));
    EXPECT_EQ(responses(d, t0 + 1'500'000, 0).size(), 0u);   // a second browse one second later
    query(browse_query("_mirantel", true));
    // 2.1 s have passed since the last answer, so the limit can't be what keeps this turn silent;
    // only the response bit can. The same holds for the other service name below.
    EXPECT_EQ(responses(d, t0 + 2'600'000, 0).size(), 0u);   // a response is never answered
    query(browse_query("_http"));
    EXPECT_EQ(responses(d, t0 + 2'600'000, 0).size(), 0u);
    // Service names match without regard to case, as DNS names do.
    query(browse_query("_MIRANTEL"));
    EXPECT_EQ(responses(d, t0 + 2'700'000, 2).size(), 2u);   // two seconds after the last answer
}

// The hop limit is not visible through our socket layer; the test reads it with the OS's own
// calls: mDNS receivers drop messages that arrive with less than 255.
TEST_F(MdnsLab, MessagesLeaveWithHopLimit255) {
    // Gives up the mDNS port, so that the socket made below takes the fixture listener's place.
    listener_.close();
    int fd = -1;
    // Only the creation needs the client namespace; the later calls on `fd` act in the namespace
    // the socket belongs to.
    test::netlab().in_client([&] { fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(fd, 0);
    const int one = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    // Makes the system attach the received hop limit to each datagram as a control message, which
    // recvmsg returns below.
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one), 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(mdns_port);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ip_mreq m{};
    std::memcpy(&m.imr_multiaddr, mdns_group_bytes, 4);
    // Joins on b0 only, so the message measured is the one sent from lan0.
    std::memcpy(&m.imr_interface, client_a.bytes.data(), 4);
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);

    Discovery d(lab_context());
    int ttl = -1;
    // -1 means that nothing has been read yet. The loop turns discovery until a datagram arrives,
    // for at most 20 waits of 100 ms.
    for (int round = 0; round < 20 && ttl < 0; ++round) {
        d.turn(t0);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        std::uint8_t data[1500];
        // The CMSG macros read cmsghdr structures straight from this buffer, so it needs their
        // alignment.
        alignas(cmsghdr) char control[64];
        iovec iov{data, sizeof data};
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        ASSERT_GT(recvmsg(fd, &h, 0), 0);
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        }
    }
    close(fd);
    // Linux sends multicast with a limit of 1 unless told otherwise, so 255 shows that the option
    // was set on the sending socket.
    EXPECT_EQ(ttl, 255);
}

// ---- the runtime starts the thread -----------------------------------------------------------

TEST_F(DiscoveryLab, RuntimeStartsDiscoveryOnlyForIpv4Udp) {
    const IpAddress any6{AddressFamily::ipv6, {}};
    struct Row {
        const char* label;
        SocketAddress udp;
        std::optional<SocketAddress> tcp;
        DiscoveryState state;
        std::vector<IpAddress> announced;
        std::uint8_t flags;   // of the replies
    };
    // The UDP address decides whether discovery runs and which interfaces it announces. TCP only
    // affects the flags: bit 0 is set when TCP listens on IPv4, and a TCP listener on IPv6 leaves
    // it clear.
    const Row rows[] = {
        {"wildcard", {IpAddress::v4(0, 0, 0, 0), 0}, std::nullopt, DiscoveryState::running, {server_a, server_b}, 0x02},
        {"one address, TCP on IPv4", {server_b, 0}, SocketAddress{server_b, 0}, DiscoveryState::running, {server_b},
         0x03},
        {"TCP on IPv6 is not advertised", {server_a, 0}, SocketAddress{any6, 0}, DiscoveryState::running, {server_a},
         0x02},
        {"IPv6", {any6, 0}, std::nullopt, DiscoveryState::needs_ipv4, {}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        ServerOptions o;
        o.name = "Lab Radio";
        o.udp_addr = r.udp;
        o.tcp_addr = r.tcp;
        auto rt = Runtime::start(o, lab_identity(), diag::make_logger(LogLevel::info, diag::DigestSalt{}));
        ASSERT_TRUE(rt) << rt.error().text;
        const DiscoveryStatus& s = (*rt)->discovery();
        EXPECT_EQ(s.state, r.state);
        std::vector<IpAddress> announced;
        for (const LanInterface& e : s.interfaces) announced.push_back(e.address);
        EXPECT_EQ(announced, r.announced);
        EXPECT_EQ((*rt)->lan_interfaces().size(), 2u);   // listed for the link whatever discovery does
        EXPECT_FALSE(s.broadcast_fallback);
        if (r.state == DiscoveryState::running) {
            // The thread answers on its own; the wait is bounded by the socket's time-out.
            auto client = client_socket(client_a);
            std::vector<std::uint8_t> buf(512);
            SocketAddress from;
            platform::IoResult got{platform::IoStatus::would_block};
            // Sends again on each try, since an early query may arrive before the thread is ready.
            // At 250 ms a try that is about four a second, below the five that get replies.
            for (int i = 0; i < 20 && got.status != platform::IoStatus::ok; ++i) {
                // Sent to server_a in every row, even where the server is bound to server_b: the
                // bound address narrows the announcements but not where queries are answered.
                send(client, beacon_query(192, 5), {server_a, beacon_port});
                got = client.receive_wait(buf, from, 250'000);
            }
            ASSERT_EQ(got.status, platform::IoStatus::ok);
            const std::vector<std::uint8_t> reply(buf.begin(), buf.begin() + static_cast<long>(got.bytes));
            // The rows bind to port 0, so the expected ports are read back from the runtime.
            expect_signed_beacon(reply, beacon_kind_reply, r.flags, (*rt)->udp_local().port,
                                 r.flags & 1 ? (*rt)->tcp_local()->port : 0);
        }
        (*rt)->shutdown();
    }
}

}  // namespace
}  // namespace mirantel
