#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "platform/socket_wait.h"

namespace mirantel::platform {
namespace {

const SocketAddress loopback{IpAddress::v4(127, 0, 0, 1), 0};

struct Pair {
    UdpSocket server = std::move(*UdpSocket::open_bound(loopback));
    UdpSocket client = std::move(*UdpSocket::open_bound(loopback));
    std::array<NativeSocket, 2> watched() const { return {server.native(), invalid_socket}; }
    void send() {
        const std::vector<std::uint8_t> d(20, 0x11);
        ASSERT_EQ(client.send_to(d, *server.local_address()).status, IoStatus::ok);
    }
    void drain() {
        UdpReceiveBatch batch(8, 64);
        while (server.receive_batch(batch, 8).bytes > 0) {
        }
    }
};

TEST(ReadinessWait, EndsForInputForAWakeOrAtItsTime) {
    Pair p;
    ReadinessWait waiter;
    EXPECT_FALSE(waiter.wait(p.watched(), 0)) << "nothing waiting: a look finds nothing";
    EXPECT_FALSE(waiter.wait(p.watched(), 3000)) << "nothing waiting: the time ends it";

    p.send();
    EXPECT_TRUE(waiter.wait(p.watched(), 10'000'000)) << "a datagram already waiting ends it at once";
    EXPECT_TRUE(waiter.wait(p.watched(), 10'000'000)) << "and again while it is not read";
    p.drain();

    waiter.wake();
    EXPECT_FALSE(waiter.wait(p.watched(), 10'000'000)) << "a wake before the wait ends it at once";
    EXPECT_FALSE(waiter.wait(p.watched(), 0)) << "one wake ends one wait";

    TcpListener listener = std::move(*TcpListener::open_bound(loopback));
    const std::array<NativeSocket, 2> both{p.server.native(), listener.native()};
    EXPECT_FALSE(waiter.wait(both, 0));
    auto stream = TcpStream::connect(*listener.local_address());
    ASSERT_TRUE(stream);
    EXPECT_TRUE(waiter.wait(both, 10'000'000)) << "a connection to accept ends it";
}

}  // namespace
}  // namespace mirantel::platform
