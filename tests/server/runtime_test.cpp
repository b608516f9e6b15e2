/*
 * Starts the whole server in-process on loopback and checks it from outside, through real UDP, TLS
 * and health connections. The plain tests start a Runtime, read back the ports it got, and follow
 * it through service and shutdown or through a start that fails. The fixture adds hooks that park
 * the I/O thread at the start of a pass and shift the clock; one mutex and condition variable
 * carry the hand-over. Its tests park the thread, act while it is held, then release it and wait
 * for pass ends.
 */
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/socket.h"
#include "server/health.h"
#include "server/runtime.h"
#include "tests/server/tcp_tls_client.h"
#include "tests/support/health_client.h"
#include "testkit/udp_client.h"

namespace mirantel {
namespace {

const IpAddress localhost = IpAddress::v4(127, 0, 0, 1);

ServerIdentity random_identity() {
    ServerIdentity id;
    id.ed25519_seed = test::random_key();
    id.x25519_private = test::random_key();
    return id;
}

// Port 0 lets the system pick a free port for each socket, so tests must read the real ones from
// udp_local(), tcp_local() and health_local(). LAN advertising is off, which the first test sees
// as an empty interface list.
ServerOptions loopback_options() {
    ServerOptions o;
    o.name = "Test Radio";
    o.udp_addr = SocketAddress{localhost, 0};
    o.tcp_addr = SocketAddress{localhost, 0};
    o.health_addr = SocketAddress{localhost, 0};
    o.advertise_lan = AdvertiseMode::off;
    return o;
}

diag::LoggerHandle test_logger() { return diag::make_logger(LogLevel::info, diag::DigestSalt{}); }

using test::ask_health;

// The sockets this process holds open: a start that fails must leave the count as it found it.
std::size_t open_sockets() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // Socket descriptors link to names such as socket:[123]. The walk's own descriptor is
        // listed too but links to a directory, and a link that cannot be read gives an empty path,
        // so neither is counted.
        n += std::filesystem::read_symlink(fd.path(), ec).string().starts_with("socket:") ? 1 : 0;
    }
    return n;
}

TEST(Runtime, ServesUdpTlsAndHealthThenReleasesEverything) {
    auto logger = test_logger();
    ServerIdentity id = random_identity();
    auto rt = Runtime::start(loopback_options(), id, logger);
    ASSERT_TRUE(rt) << rt.error().text;
    Runtime& r = **rt;
    ASSERT_NE(r.udp_local().port, 0);
    ASSERT_TRUE(r.tcp_local() && r.health_local());
    EXPECT_TRUE(r.lan_interfaces().empty());
    EXPECT_EQ(r.x25519_public(), id.x25519_public());

    auto events = diag::drain_events(*logger);
    ASSERT_FALSE(events.empty());
    // The start event is expected to be the last one logged, so it is taken from the back whatever
    // came before it. Its fields a and b carry the UDP and TCP ports.
    const auto& start = events.back();
    EXPECT_EQ(start.event_code(), diag::EventCode::SERVER_START);
    EXPECT_EQ(start.level(), LogLevel::info);
    EXPECT_EQ(start.domain(), diag::Domain::srv);
    EXPECT_EQ(start.cid, 0u);
    EXPECT_EQ(start.a, r.udp_local().port);
    EXPECT_EQ(start.b, r.tcp_local()->port);
    EXPECT_EQ(start.message(), "online");

    test::UdpClient udp(r.udp_local(), id.x25519_public());
    ASSERT_TRUE(udp.handshake());
    EXPECT_TRUE(udp.keepalive_round_trip());

    test::TlsClient tls(*r.tcp_local());
    ClientHandshake hs(test::random_key(), id.x25519_public());
    auto session = test::tcp_handshake(tls, hs);
    ASSERT_TRUE(session);
    EXPECT_TRUE(test::tcp_keepalive_round_trip(tls, *session));

    EXPECT_EQ(ask_health(*r.health_local(), "GET /livez HTTP/1.1\r\n\r\n"), health_response_bytes(HealthResponse::ok));
    EXPECT_EQ(ask_health(*r.health_local(), "GET /readyz HTTP/1.1\r\n\r\n"), health_response_bytes(HealthResponse::ready));

    SocketAddress udp_addr = r.udp_local(), tcp_addr = *r.tcp_local(), health_addr = *r.health_local();
    r.shutdown();
    EXPECT_TRUE(tls.wait_closed()) << "the TLS connection is dropped at shutdown";
    EXPECT_TRUE(platform::UdpSocket::open_bound(udp_addr));
    EXPECT_TRUE(platform::TcpListener::open_bound(tcp_addr));
    EXPECT_TRUE(platform::TcpListener::open_bound(health_addr));
    r.shutdown();   // a second call finds nothing left to do
}

// The I/O thread can be held at the start of a pass; the clock of both threads is shifted by the
// test, so a 6-second stall needs no waiting.
class StallableRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        RuntimeHooks hooks;
        // Read by the server's threads while the test adds to offset_, hence the atomic.
        hooks.clock = [this] { return platform::monotonic_us() + offset_.load(); };
        // Runs on the I/O thread. While stall_ is set it reports stalled_ and then sleeps in
        // wait(), which gives up the mutex so that release() can clear stall_; without a stall the
        // pass goes straight on.
        hooks.on_pass_start = [this] {
            std::unique_lock lock(m_);
            if (!stall_) return;
            stalled_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return !stall_; });
            stalled_ = false;
        };
        hooks.on_pass_end = [this] {
            std::lock_guard lock(m_);
            ++passes_;
            cv_.notify_all();
        };
        auto rt = Runtime::start(loopback_options(), random_identity(), nullptr, hooks);
        ASSERT_TRUE(rt) << rt.error().text;
        rt_ = std::move(*rt);
    }
    // Runs even when SetUp failed, so rt_ may be null. The release comes first because a parked
    // I/O thread could not finish its pass and end.
    void TearDown() override {
        release();
        if (rt_) rt_->shutdown();
    }
    // True once the I/O thread is really parked, not merely asked to stall; false if that takes
    // over 5 seconds.
    bool stall() {
        std::unique_lock lock(m_);
        stall_ = true;
        return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return stalled_; });
    }
    void release() {
        std::lock_guard lock(m_);
        stall_ = false;
        cv_.notify_all();
    }
    bool wait_passes(int n) { return wait_pass_count(pass_count() + n); }
    int pass_count() {
        std::lock_guard lock(m_);
        return passes_;
    }
    bool wait_pass_count(int target) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return passes_ >= target; });
    }
    std::string ask(std::string_view req) { return ask_health(*rt_->health_local(), req); }

    std::mutex m_;
    std::condition_variable cv_;
    bool stall_ = false, stalled_ = false;
    int passes_ = 0;
    std::atomic<std::int64_t> offset_{0};
    // Declared last and so destroyed first: the hooks given to it use the mutex, condition
    // variable and counters above.
    std::unique_ptr<Runtime> rt_;
};

TEST_F(StallableRuntime, StalledIoThreadGivesStalledAndDraining) {
    EXPECT_EQ(ask("GET /livez HTTP/1.1\r\n\r\n"), health_response_bytes(HealthResponse::ok));
    ASSERT_TRUE(stall());
    offset_ += 4'900'000;
    EXPECT_EQ(ask("GET /livez HTTP/1.1\r\n\r\n"), health_response_bytes(HealthResponse::ok)) << "4.9 s is not a stall";
    // The shifts add up: 4.9 s + 1.1 s = 6 s on top of the real time since the pass was held. The
    // health side still answers because only the I/O thread is parked.
    offset_ += 1'100'000;
    EXPECT_EQ(ask("GET /livez HTTP/1.1\r\n\r\n"), health_response_bytes(HealthResponse::stalled));
    EXPECT_EQ(ask("GET /readyz HTTP/1.1\r\n\r\n"), health_response_bytes(HealthResponse::draining));
    release();
    // Two pass ends are needed: the first may be that of the held pass, while the second belongs
    // to a pass that began after the release.
    ASSERT_TRUE(wait_passes(2));
    EXPECT_EQ(ask("GET /livez HTTP/1.1\r\n\r\n"), health_response_bytes(HealthResponse::ok));
    EXPECT_EQ(ask("GET /readyz HTTP/1.1\r\n\r\n"), health_response_bytes(HealthResponse::ready));
}

TEST_F(StallableRuntime, StopWhileAPassIsHeldLetsThatPassFinish) {
    ASSERT_TRUE(stall());
    rt_->request_stop();
    SocketAddress udp = rt_->udp_local();
    EXPECT_FALSE(platform::UdpSocket::open_bound(udp)) << "still bound while the pass is held";
    // Counted before the release: the held pass may end before the wait begins.
    const int held_pass_done = pass_count() + 1;
    release();
    ASSERT_TRUE(wait_pass_count(held_pass_done)) << "the held pass completes";
    rt_->shutdown();
    EXPECT_TRUE(platform::UdpSocket::open_bound(udp)) << "closed at the next pass start";
}

TEST(RuntimeStart, PortInUseFailsAndReleasesWhatWasBound) {
    struct Row { const char* label; bool tcp_taken; bool health_taken; const char* kind; };
    const Row rows[] = {{"TCP port taken", true, false, "TCP"}, {"health port taken", false, true, "health"}};
    for (const auto& row : rows) {
        // Holds a port picked by the system for the whole round, so the start below is sure to
        // collide with it.
        auto taken = platform::TcpListener::open_bound(SocketAddress{localhost, 0});
        ASSERT_TRUE(taken);
        ServerOptions o = loopback_options();
        if (row.tcp_taken) o.tcp_addr = *taken->local_address();
        if (row.health_taken) o.health_addr = *taken->local_address();
        auto logger = test_logger();
        // Counted after the listener above is open, so that socket belongs to both counts and only
        // leftovers of the failed start would make them differ.
        const std::size_t sockets_before = open_sockets();
        auto rt = Runtime::start(o, random_identity(), logger);
        ASSERT_FALSE(rt) << row.label;
        EXPECT_EQ(open_sockets(), sockets_before) << "UDP socket (and the others) released: " << row.label;
        EXPECT_EQ(rt.error().text, std::string(row.kind) + " " + to_string(*taken->local_address()) +
                                       ": address already in use")
            << row.label;
        EXPECT_TRUE(diag::drain_events(*logger).empty()) << "no \"online\" event: " << row.label;
    }
    // The UDP case needs a UDP socket to hold the port, as TCP and UDP port numbers do not
    // collide.
    auto udp_taken = platform::UdpSocket::open_bound(SocketAddress{localhost, 0});
    ServerOptions o = loopback_options();
    o.udp_addr = *udp_taken->local_address();
    auto rt = Runtime::start(o, random_identity(), nullptr);
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().text, "UDP " + to_string(o.udp_addr) + ": address already in use");
}

TEST(RuntimeStart, WithoutTcpAndHealth) {
    ServerOptions o = loopback_options();
    o.tcp_addr.reset();
    o.health_addr.reset();
    auto logger = test_logger();
    auto rt = Runtime::start(o, random_identity(), logger);
    ASSERT_TRUE(rt) << rt.error().text;
    EXPECT_FALSE((*rt)->tcp_local());
    EXPECT_FALSE((*rt)->health_local());
    auto events = diag::drain_events(*logger);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().a, (*rt)->udp_local().port);
    // The event's b is 0 when there is no TCP port to report.
    EXPECT_EQ(events.back().b, 0u);
    (*rt)->shutdown();
}

}  // namespace
}  // namespace mirantel
