/*
 * Tests a wait that blocks on a group of sockets until one has input, a wake arrives or the time
 * runs out. Real loopback sockets drive it: a UDP pair sends and drains datagrams, and a TCP
 * listener supplies connections and streams. The result is a bit set by place in the socket list,
 * with a separate value for streams. Input is a state rather than an event, so it is reported
 * again until it is read or accepted, and the steps in a test build on what earlier steps left
 * unread.
 */
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "platform/socket_wait.h"

namespace mirantel::platform {
namespace {

// Port 0 lets the system pick a free port, so senders ask the bound socket for its
// local_address().
const SocketAddress loopback{IpAddress::v4(127, 0, 0, 1), 0};

struct Pair {
    UdpSocket server = std::move(*UdpSocket::open_bound(loopback));
    UdpSocket client = std::move(*UdpSocket::open_bound(loopback));
    // The server has place 0, so its input shows as bit 0, which is the value 1; the second place
    // holds no socket.
    std::array<NativeSocket, 2> watched() const { return {server.native(), invalid_socket}; }
    void send() {
        const std::vector<std::uint8_t> d(20, 0x11);
        ASSERT_EQ(client.send_to(d, *server.local_address()).status, IoStatus::ok);
    }
    // Reads until a batch brings no bytes; one datagram left behind would end the next wait at
    // once.
    void drain() {
        UdpReceiveBatch batch(8, 64);
        while (server.receive_batch(batch, 8).bytes > 0) {
        }
    }
};

TEST(ReadinessWait, EndsForInputForAWakeOrAtItsTime) {
    Pair p;
    ReadinessWait waiter;
    EXPECT_EQ(waiter.wait(p.watched(), 0), 0u) << "nothing waiting: a look finds nothing";
    EXPECT_EQ(waiter.wait(p.watched(), 3000), 0u) << "nothing waiting: the time ends it";

    p.send();
    EXPECT_EQ(waiter.wait(p.watched(), 10'000'000), 1u) << "a datagram already waiting ends it at once";
    EXPECT_EQ(waiter.wait(p.watched(), 10'000'000), 1u) << "and again while it is not read";
    p.drain();

    waiter.wake();
    EXPECT_EQ(waiter.wait(p.watched(), 10'000'000), 0u) << "a wake before the wait ends it at once";
    EXPECT_EQ(waiter.wait(p.watched(), 0), 0u) << "one wake ends one wait";
}

// The set names the sockets that have input, by their place in the list (a place without a
// socket keeps its number), so that the caller reads only those.
TEST(ReadinessWait, NamesTheSocketsThatHaveInput) {
    Pair p;
    ReadinessWait waiter;
    TcpListener listener = std::move(*TcpListener::open_bound(loopback));
    // Places 0 and 2 hold sockets, so the expected bits are 1 and 4, and both together give 0b101.
    const std::array<NativeSocket, 3> watched{p.server.native(), invalid_socket, listener.native()};
    EXPECT_EQ(waiter.wait(watched, 0), 0u);

    p.send();
    EXPECT_EQ(waiter.wait(watched, 10'000'000), 0b001u) << "a datagram: the UDP socket alone";
    auto stream = TcpStream::connect(*listener.local_address());
    ASSERT_TRUE(stream);
    EXPECT_EQ(waiter.wait(watched, 10'000'000), 0b101u) << "and a connection to accept";
    p.drain();
    EXPECT_EQ(waiter.wait(watched, 10'000'000), 0b100u) << "the connection alone, until it is accepted";
    AcceptedStream accepted;
    ASSERT_EQ(listener.accept(accepted).status, IoStatus::ok);
    EXPECT_EQ(waiter.wait(watched, 0), 0u) << "nothing left";
}

// Streams are watched in any number; bytes on one of them, or its peer closing it, end the wait.
TEST(ReadinessWait, StreamsWithBytesOrClosedEndIt) {
    Pair p;
    ReadinessWait waiter;
    TcpListener listener = std::move(*TcpListener::open_bound(loopback));
    std::vector<TcpStream> clients;
    std::vector<NativeSocket> streams;
    // Two more streams than most_sockets, to show that this limit does not apply to the stream
    // list.
    std::vector<AcceptedStream> accepted(ReadinessWait::most_sockets + 2);
    for (auto& a : accepted) {
        clients.push_back(std::move(*TcpStream::connect(*listener.local_address())));
        // The connection has to reach the listener before accept is called, so the wait comes
        // first.
        ASSERT_TRUE(waiter.wait(std::array{listener.native()}, 10'000'000) != 0);
        ASSERT_EQ(listener.accept(a).status, IoStatus::ok);
        streams.push_back(a.stream.native());
    }
    EXPECT_EQ(waiter.wait(p.watched(), 0, streams), 0u) << "no bytes on any stream";

    const std::uint8_t byte[1] = {7};
    ASSERT_EQ(clients.back().send(byte).status, IoStatus::ok);
    // The 99 is a leftover that the wait has to replace, not append to.
    std::vector<std::uint32_t> places{99};
    EXPECT_EQ(waiter.wait(p.watched(), 10'000'000, streams, &places), ReadinessWait::streams_ready)
        << "bytes on the last of ten streams";
    EXPECT_EQ(places, std::vector<std::uint32_t>{static_cast<std::uint32_t>(streams.size() - 1)}) << "named by its place";
    std::uint8_t buf[4];
    ASSERT_EQ(accepted.back().stream.receive(buf).status, IoStatus::ok);
    EXPECT_EQ(waiter.wait(p.watched(), 0, streams), 0u) << "read: nothing left";

    // Closing the first client makes the accepted stream at place 0 ready without any bytes sent.
    clients.front().close();
    EXPECT_EQ(waiter.wait(p.watched(), 10'000'000, streams, &places), ReadinessWait::streams_ready) << "a peer's close";
    EXPECT_EQ(places, std::vector<std::uint32_t>{0});
}

}  // namespace
}  // namespace mirantel::platform
