/*
 * Runs the I/O loop pass by pass on the test's own thread, over real loopback UDP sockets but with
 * a clock the test sets. A typical test sends datagrams from the client socket, calls run_pass,
 * and then looks at what the fake engine recorded, at busy() and wait_after_pass(), or at the
 * replies that came back. The loop reads now_ through a hook, so a test moves the time before it
 * calls run_pass. The tests after the fixture's check how sockets bind, without a loop.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "platform/time_math.h"
#include "server/io_loop.h"
#include "tests/server/io_loop_fake_engine.h"

namespace mirantel {
namespace {

// Port 0 makes the system choose a free port at each bind, so tests read the real address back
// with local_address().
const SocketAddress loopback{IpAddress::v4(127, 0, 0, 1), 0};

// One IoLoop on a loopback UDP socket, driven pass by pass from the test with a chosen clock.
class UdpLoop : public ::testing::Test {
protected:
    void SetUp() override {
        auto udp = platform::UdpSocket::open_bound(loopback);
        ASSERT_TRUE(udp) << udp.error().text;
        // Taken before the socket is moved into the context below.
        server_addr_ = *udp->local_address();
        auto client = platform::UdpSocket::open_bound(loopback);
        ASSERT_TRUE(client);
        client_ = std::move(*client);
        client_addr_ = *client_.local_address();
        // The clock hook captures this and returns the current now_, so a changed value counts
        // from the next call. now_ needs no atomic because the passes run on the test's own
        // thread.
        IoContext ctx{std::move(*udp), engine_, heartbeat_, stop_, std::nullopt, nullptr,
                      IoHooks{[this] { return now_; }, nullptr, nullptr}, TcpSettings{}};
        loop_ = std::make_unique<IoLoop>(std::move(ctx));
    }

    // The default type 4 is echoed by the fake engine; 0x42 is merely accepted, which keeps
    // replies out of tests that only count arrivals. Callers run a pass right after this and rely
    // on loopback having queued the datagram already.
    void send(std::size_t len, std::uint8_t type = 4) {
        std::vector<std::uint8_t> d(len, 0x5A);
        // An empty datagram has no type byte to set.
        if (len > 0) d[0] = type;
        ASSERT_EQ(client_.send_to(d, server_addr_).status, platform::IoStatus::ok);
    }
    std::vector<std::vector<std::uint8_t>> client_receive() {
        platform::UdpReceiveBatch batch(128, 2048);
        std::vector<std::vector<std::uint8_t>> got;
        for (;;) {
            auto r = client_.receive_batch(batch, 128);
            // For a batch, r.bytes is the number of datagrams, as the loop below uses it. Each one
            // is copied out because the next receive reuses the batch buffers.
            if (r.status != platform::IoStatus::ok || r.bytes == 0) break;
            for (std::size_t i = 0; i < r.bytes; ++i) got.emplace_back(batch.bytes(i).begin(), batch.bytes(i).end());
        }
        return got;
    }

    std::int64_t now_ = 1'000'000'000;
    std::shared_ptr<test::FakeEngine> engine_ = std::make_shared<test::FakeEngine>();
    std::shared_ptr<std::atomic<std::uint64_t>> heartbeat_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<IoLoop> loop_;
    platform::UdpSocket client_;
    SocketAddress server_addr_, client_addr_;
};

TEST_F(UdpLoop, DatagramsUpTo1280BytesReachTheEngine) {
    struct Row { std::size_t len; bool delivered; };
    // The limit is inclusive: 1280 bytes reach the engine and 1281 do not. Length 0 is a valid
    // datagram and must not be taken for an empty socket.
    const Row rows[] = {{1280, true}, {1281, false}, {1344, false}, {1400, false}, {0, true}, {26, true}};
    for (const auto& r : rows) {
        // Cleared for each row so that the count below belongs to this row's datagram alone.
        engine_->packets.clear();
        send(r.len, 0x42);
        ASSERT_TRUE(loop_->run_pass());
        ASSERT_EQ(engine_->packets.size(), r.delivered ? 1u : 0u) << r.len;
        if (r.delivered) {
            EXPECT_EQ(engine_->packets[0].bytes.size(), r.len);
            EXPECT_FALSE(engine_->packets[0].via_tcp);
            EXPECT_EQ(engine_->packets[0].from, client_addr_);
            EXPECT_EQ(engine_->packets[0].now, now_);
        }
        // A datagram the buffer could hold marks the pass busy even when it is dropped; one
        // longer than the buffer is skipped like a receive error.
        EXPECT_EQ(loop_->busy(), r.len <= udp_rx_buffer_len) << r.len;
    }
}

TEST_F(UdpLoop, BurstOf200IsTakenIn128ThenTheRestWithoutWaiting) {
    for (int i = 0; i < 200; ++i) send(30, 0x42);
    ASSERT_TRUE(loop_->run_pass());
    EXPECT_EQ(engine_->packets.size(), 128u);
    // The pass stopped at its limit of 128 with 72 datagrams still queued, so waiting now would
    // delay them.
    EXPECT_EQ(loop_->wait_after_pass(), 0);
    ASSERT_TRUE(loop_->run_pass());
    EXPECT_EQ(engine_->packets.size(), 200u);
    EXPECT_TRUE(loop_->busy());
    EXPECT_GT(loop_->wait_after_pass(), 0) << "the socket is empty: the loop waits (a datagram ends the wait at once)";
    ASSERT_TRUE(loop_->run_pass());
    EXPECT_EQ(engine_->packets.size(), 200u);
    EXPECT_FALSE(loop_->busy());
    // The clock stands still in this test and no tick has run, so the full interval since the
    // loop's creation remains.
    EXPECT_EQ(loop_->wait_after_pass(), tick_interval_us) << "an engine always due waits for the next tick";
}

TEST_F(UdpLoop, WaitLastsUntilTheEnginesNextDeadline) {
    // The engine's next deadline (offset from the pass; nothing = never) and the wait after an
    // idle pass: never sooner than 2000 us after the last tick, never longer than the longest wait.
    struct Row { std::optional<std::int64_t> due_in; std::int64_t wait; };
    // Due in 1000 us gives a wait of 1000 although that is below the tick interval: the last tick
    // is long past, so the minimum gap does not bind. Due at 0 or 400 us ago makes the loop tick
    // at once, and since the fake engine stays due, the next tick is a full interval away. No
    // deadline and one 5 s off are both capped at the longest wait.
    const Row rows[] = {{0, tick_interval_us},        {1000, 1000},             {2500, 2500},
                        {30'000, 30'000},             {std::nullopt, longest_wait_us},
                        {5'000'000, longest_wait_us}, {-400, tick_interval_us}};
    for (const auto& r : rows) {
        // One second between rows takes the previous row's ticks out of the minimum gap, so the
        // rows do not influence each other.
        now_ += 1'000'000;
        engine_->expiry = r.due_in ? std::optional(now_ + *r.due_in) : std::optional<std::int64_t>(no_expiry);
        // The first pass may tick (the earlier deadline is past); the second one waits after it.
        ASSERT_TRUE(loop_->run_pass());
        ASSERT_TRUE(loop_->run_pass());
        EXPECT_EQ(loop_->wait_after_pass(), r.wait) << (r.due_in ? *r.due_in : -1);
    }
    // One more than the limit, so a datagram is still queued when the pass ends.
    for (std::size_t i = 0; i < udp_batch_limit + 1; ++i) send(26);
    ASSERT_TRUE(loop_->run_pass());
    EXPECT_EQ(loop_->wait_after_pass(), 0) << "a pass that stopped at the datagram limit is followed at once";
}

TEST_F(UdpLoop, TickRunsOnlyWhenTheEngineHasSomethingDue) {
    const std::int64_t start = now_;
    engine_->expiry = start + 10'000;
    struct Row { std::int64_t at; bool ticks; };
    // Each row isolates one condition: 3000 is past the minimum gap but not due, 9999 is one
    // microsecond early, 10,000 is exactly due, and 11,000 is due but only 1000 us after the last
    // tick.
    const Row rows[] = {{3000, false}, {9999, false}, {10'000, true}, {11'000, false}, {30'000, false}};
    for (const auto& r : rows) {
        const std::size_t before = engine_->ticks.size();
        now_ = start + r.at;
        if (r.at == 11'000) engine_->expiry = now_;   // due, but within 2000 us of the last tick
        // The gap has long passed here, so only the missing deadline holds the tick back.
        if (r.at == 30'000) engine_->expiry = no_expiry;
        ASSERT_TRUE(loop_->run_pass());
        EXPECT_EQ(engine_->ticks.size() - before, r.ticks ? 1u : 0u) << r.at;
    }
}

TEST_F(UdpLoop, TickRunsAtMostOncePerPassAndNeverSooner2000us) {
    // The loop was created at now_; offsets of the following passes and whether each ticks.
    struct Row { std::int64_t at; bool ticks; };
    // With no expiry set the engine is always due, so the gap alone decides. The jump from 4000 to
    // 50,000 spans 23 intervals yet gives one tick, with no catching up, and the next gap counts
    // from 50,000, so 50,001 does not tick.
    const Row rows[] = {{0, false}, {1500, false}, {1999, false}, {2000, true}, {3500, false},
                        {4000, true}, {50000, true}, {50001, false}};
    const std::int64_t start = now_;
    for (const auto& r : rows) {
        std::size_t before = engine_->ticks.size();
        now_ = start + r.at;
        ASSERT_TRUE(loop_->run_pass());
        EXPECT_EQ(engine_->ticks.size() - before, r.ticks ? 1u : 0u) << r.at;
        EXPECT_EQ(heartbeat_->load(), static_cast<std::uint64_t>(now_)) << "every pass stores its time";
    }
}

TEST_F(UdpLoop, RepliesLeaveInQueueOrder) {
    for (std::uint8_t i = 0; i < 10; ++i) {
        // Byte 1 carries the sequence number, and the echo returns the same bytes, so the order
        // can be read from the replies.
        std::vector<std::uint8_t> d = {4, i, 0, 0};
        ASSERT_EQ(client_.send_to(d, server_addr_).status, platform::IoStatus::ok);
    }
    // A single pass must both take the ten datagrams and send their replies, as no second pass
    // follows.
    ASSERT_TRUE(loop_->run_pass());
    auto got = client_receive();
    ASSERT_EQ(got.size(), 10u);
    for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(got[i][1], i);
}

TEST_F(UdpLoop, StopClosesTheSocketWithoutAnotherPass) {
    // A datagram is left waiting so that the empty packet list below proves the stop is checked
    // before receiving.
    send(26);
    stop_->store(true);
    EXPECT_FALSE(loop_->run_pass());
    EXPECT_TRUE(engine_->packets.empty());
    // Calling again after the stop must also return false, with the socket already closed.
    EXPECT_FALSE(loop_->run_pass());
    // The port is free again: the socket is closed.
    SocketAddress same = server_addr_;
    auto again = platform::UdpSocket::open_bound(same);
    EXPECT_TRUE(again) << (again ? "" : again.error().text);
}

TEST(UdpSocket, SecondBindOfAPortFails) {
    auto a = platform::UdpSocket::open_bound(loopback);
    ASSERT_TRUE(a);
    // Binds the exact port that `a` was given, while `a` still holds it.
    auto b = platform::UdpSocket::open_bound(*a->local_address());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text, "Address already in use");
}

// A taken port must show up when the listener is opened, with the same text as for UDP.
TEST(TcpListener, SecondListenerOnAPortFails) {
    auto a = platform::TcpListener::open_bound(loopback);
    ASSERT_TRUE(a);
    auto b = platform::TcpListener::open_bound(*a->local_address());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text, "Address already in use");
}

TEST(UdpSocket, Ipv6SocketIsIpv6Only) {
    SocketAddress any6;
    any6.ip.family = AddressFamily::ipv6;
    auto s = platform::UdpSocket::open_bound(any6);
    // A host without IPv6 skips the test instead of failing it.
    if (!s) GTEST_SKIP() << "no IPv6: " << s.error().text;
    auto local = *s->local_address();
    EXPECT_EQ(local.ip.family, AddressFamily::ipv6);
    // An IPv4 socket can still take the same port: the IPv6 one does not hold it for IPv4.
    auto v4 = platform::UdpSocket::open_bound(SocketAddress{IpAddress::v4(0, 0, 0, 0), local.port});
    EXPECT_TRUE(v4) << (v4 ? "" : v4.error().text);
}

}  // namespace
}  // namespace mirantel
