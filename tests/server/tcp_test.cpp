#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "platform/time_math.h"
#include "server/io_loop.h"
#include "server/tls.h"
#include "tests/server/io_loop_fake_engine.h"
#include "tests/server/tcp_tls_client.h"

namespace mirantel {
namespace {

using test::packet_of;
using test::TlsClient;

const SocketAddress loopback{IpAddress::v4(127, 0, 0, 1), 0};

std::shared_ptr<const TlsConfig> shared_tls() {
    // A function-local static, so the configuration is built on first use and then shared by all
    // tests in the process.
    static auto config = *build_tls_config("Test Radio");
    return config;
}

// The I/O loop with the TLS fallback, passes driven from the test thread with a chosen clock.
class TcpLoop : public ::testing::Test {
protected:
    void SetUp() override {
        auto udp = platform::UdpSocket::open_bound(loopback);
        auto tcp = platform::TcpListener::open_bound(loopback);
        ASSERT_TRUE(udp && tcp);
        tcp_addr_ = *tcp->local_address();
        IoContext ctx{std::move(*udp), engine_, heartbeat_, stop_, std::move(*tcp), shared_tls(),
                      IoHooks{[this] { return now_; }, nullptr, nullptr}, TcpSettings{rates_, nullptr}};
        loop_ = std::make_unique<IoLoop>(std::move(ctx));
    }

    std::unique_ptr<TlsClient> connect(std::uint32_t source_ip = 0) {
        auto c = std::make_unique<TlsClient>(tcp_addr_, TLS1_3_VERSION, source_ip);
        EXPECT_TRUE(c->connected());
        return c;
    }
    // Alternates client steps and server passes until `done` holds (bounded).
    bool drive(const std::function<bool()>& done, std::initializer_list<TlsClient*> clients) {
        // Clients step before the pass to send what they have and after it to collect the answer,
        // so a round trip can fit in one round. With an empty client list only the server moves.
        // The clock stands still throughout.
        for (int round = 0; round < 400; ++round) {
            for (auto* c : clients) c->step();
            EXPECT_TRUE(loop_->run_pass());
            for (auto* c : clients) c->step();
            if (done()) return true;
        }
        return false;
    }
    // A connected client that has sent its handshake frame and got the answer (bound).
    std::unique_ptr<TlsClient> bound_client() {
        auto c = connect();
        EXPECT_TRUE(drive([&] { return c->ready(); }, {c.get()}));
        // Byte 0 of a packet is its type: 1 opens a session, and the answer checked below has type
        // 2.
        c->send_frame(packet_of(1, 159));
        std::vector<std::vector<std::uint8_t>> frames;
        // take_frames() removes what it returns, so the frames are gathered outside the predicate,
        // which may run many times.
        EXPECT_TRUE(drive([&] { auto f = c->take_frames(); frames.insert(frames.end(), f.begin(), f.end()); return !frames.empty(); }, {c.get()}));
        EXPECT_EQ(frames.size(), 1u);
        if (!frames.empty()) {
            EXPECT_EQ(frames[0][0], 2);
        }
        return c;
    }
    // Connections are keyed by the peer address, which is the client's local one. The result is
    // null once the server has dropped the connection; look it up again after a pass, since a pass
    // can remove the entry.
    const TcpConnection* conn(const TlsClient& c) const { return loop_->tcp()->find(c.local()); }
    // The client notices a close only when a step reads the end of the stream or an error, so it
    // has to be driven along with the server.
    bool closed_by_server(TlsClient& c) {
        return drive([&] { return c.failed(); }, {&c});
    }

    // The TLS rates are off here (the clock stands still); TcpRates switches them on.
    TlsAdmissionLimits rates_{0, 0, 0, 0};
    // Microseconds, moved only by the tests.
    std::int64_t now_ = 5'000'000'000;
    std::shared_ptr<test::FakeEngine> engine_ = std::make_shared<test::FakeEngine>();
    std::shared_ptr<std::atomic<std::uint64_t>> heartbeat_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<IoLoop> loop_;
    SocketAddress tcp_addr_;
};

TEST_F(TcpLoop, HandshakeFrameBindsAndKeepaliveRoundTrips) {
    auto c = bound_client();
    const TcpConnection* k = conn(*c);
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(k->bound);
    EXPECT_EQ(k->cid, 100u);
    ASSERT_EQ(engine_->packets.size(), 1u);
    EXPECT_TRUE(engine_->packets[0].via_tcp);
    EXPECT_EQ(engine_->packets[0].from, c->local());
    EXPECT_EQ(engine_->packets[0].bytes.size(), 159u);

    now_ += 1000;
    c->send_frame(packet_of(4, 26));
    std::vector<std::vector<std::uint8_t>> frames;
    ASSERT_TRUE(drive([&] { frames = c->take_frames(); return !frames.empty(); }, {c.get()}));
    EXPECT_EQ(frames[0], packet_of(4, 26));
    EXPECT_EQ(conn(*c)->last_activity_us, now_);
    engine_->expiry = no_expiry;      // no engine deadline: only the connection bounds the wait
    ASSERT_TRUE(loop_->run_pass());   // nothing left to move
    EXPECT_EQ(loop_->wait_after_pass(), longest_wait_us) << "an idle connection is waited on, not polled";
    ASSERT_EQ(loop_->wait_streams().size(), 1u) << "the wait watches the connection's socket";
}

// The wait ends in time for a connection's deadline: here the handshake deadline of a
// connection that never sent its handshake frame.
TEST_F(TcpLoop, WaitEndsAtAConnectionsDeadline) {
    engine_->expiry = no_expiry;
    auto c = connect();
    ASSERT_TRUE(drive([&] { return c->ready(); }, {c.get()}));
    const std::int64_t accepted = conn(*c)->accepted_at_us;
    now_ = accepted + tcp_handshake_deadline_us - 300'000;
    ASSERT_TRUE(loop_->run_pass());
    EXPECT_EQ(loop_->wait_after_pass(), 300'001);
    now_ += 300'001;
    loop_->note_ready(0);   // the wait ended by its time, with no input anywhere
    ASSERT_TRUE(loop_->run_pass());
    EXPECT_EQ(loop_->tcp()->connection_count(), 0u) << "closed at its deadline though nothing woke the loop";
}

// Told which connections have input, a pass serves only those, and a connection whose TLS
// still holds plaintext it did not take (the socket is empty) is served again on the next pass.
TEST_F(TcpLoop, PassesToldWhichConnectionsHaveInputServeOnlyThose) {
    auto a = bound_client();
    auto b = bound_client();
    ASSERT_TRUE(loop_->run_pass());
    const auto place_of = [&](const TlsClient& c) {
        const auto streams = loop_->wait_streams();
        const auto it = std::find(streams.begin(), streams.end(), conn(c)->socket.native());
        EXPECT_NE(it, streams.end());
        return static_cast<std::uint32_t>(it - streams.begin());
    };
    const auto frames_from = [&](const TlsClient& c, std::size_t length) {
        std::size_t n = 0;
        for (const auto& p : engine_->packets) n += p.from == c.local() && p.bytes.size() == length;
        return n;
    };
    const auto pass_told = [&](std::vector<std::uint32_t> places) {
        loop_->note_ready(places.empty() ? 0 : IoLoop::streams_ready);
        *loop_->ready_streams() = std::move(places);
        ASSERT_TRUE(loop_->run_pass());
    };
    a->send_frame(packet_of(4, 26));
    b->send_frame(packet_of(4, 26));
    pass_told({place_of(*a)});
    EXPECT_EQ(frames_from(*a, 26), 1u);
    EXPECT_EQ(frames_from(*b, 26), 0u) << "b was not named: its bytes wait in its socket";
    pass_told({place_of(*b)});
    EXPECT_EQ(frames_from(*b, 26), 1u);

    // Three frames of 1000 bytes in one record: more plaintext than one pass takes.
    std::vector<std::uint8_t> three;
    for (int i = 0; i < 3; ++i) {
        const auto p = packet_of(4, 1000);
        three.push_back(1000 >> 8);
        three.push_back(1000 & 0xff);
        three.insert(three.end(), p.begin(), p.end());
    }
    a->write(three);
    pass_told({place_of(*a)});
    const std::size_t first = frames_from(*a, 1000);
    EXPECT_LT(first, 3u);
    pass_told({});   // nothing in any socket
    EXPECT_EQ(frames_from(*a, 1000), 3u) << "the rest comes on the next pass without a wake";
}

TEST_F(TcpLoop, FrameLengthLimits) {
    // claimed goes into the length field and actual is the number of bytes that follow. They agree
    // in each row, so a refusal is due to the length itself and not to missing bytes.
    struct Row { std::size_t claimed; std::size_t actual; bool kept; };
    const Row rows[] = {{1280, 1280, true}, {1281, 1281, false}, {0, 0, false}};
    for (const auto& r : rows) {
        // The engine outlives the row, so packets of the row before must not count.
        engine_->packets.clear();
        auto c = connect();
        ASSERT_TRUE(drive([&] { return c->ready(); }, {c.get()}));
        c->send_frame(packet_of(1, r.actual), r.claimed);
        if (r.kept) {
            ASSERT_TRUE(drive([&] { return !c->take_frames().empty(); }, {c.get()}));
            ASSERT_EQ(engine_->packets.size(), 1u);
            EXPECT_EQ(engine_->packets[0].bytes.size(), 1280u);
        } else {
            EXPECT_TRUE(closed_by_server(*c)) << r.claimed;
            EXPECT_TRUE(engine_->packets.empty());
        }
    }
}

TEST_F(TcpLoop, FirstFrameRulesCloseTheConnection) {
    // reject and answer set how the fake engine treats a handshake packet; the first row never
    // gets that far, because its type is 4.
    struct Row { const char* label; std::uint8_t type; bool reject; bool answer; };
    const Row rows[] = {
        {"first frame is a keepalive", 4, false, true},
        {"engine rejects the init", 1, true, true},
        {"engine does not answer", 1, false, false},
    };
    for (const auto& r : rows) {
        engine_->reject_handshakes = r.reject;
        engine_->answer_handshakes = r.answer;
        engine_->closed_peers.clear();
        auto c = connect();
        ASSERT_TRUE(drive([&] { return c->ready(); }, {c.get()}));
        c->send_frame(packet_of(r.type, 159));
        EXPECT_TRUE(closed_by_server(*c)) << r.label;
        EXPECT_EQ(loop_->tcp()->connection_count(), 0u) << r.label;
        // No session was bound, yet the engine is told once that the peer is gone.
        ASSERT_EQ(engine_->closed_peers.size(), 1u) << r.label;
        EXPECT_EQ(engine_->closed_peers[0], c->local()) << r.label;
    }
    // packets is not cleared between rows, so this covers the whole test.
    EXPECT_EQ(engine_->count_type(4), 0u) << "a keepalive as first frame never reaches the engine";
}

TEST_F(TcpLoop, SecondHandshakeInitClosesAndEndsTheSession) {
    auto c = bound_client();
    c->send_frame(packet_of(1, 159));
    EXPECT_TRUE(closed_by_server(*c));
    // The one type 1 packet is from bound_client(); the second was stopped before the engine.
    EXPECT_EQ(engine_->count_type(1), 1u);
    EXPECT_EQ(engine_->closed_sessions, (std::vector<std::uint32_t>{100}));
    EXPECT_EQ(engine_->closed_peers.size(), 1u);
}

TEST_F(TcpLoop, HandshakeDeadlineIsJustOver5s) {
    auto c = connect();
    // The clock does not move during drive(), so this is exactly the time of the accept.
    const std::int64_t accepted = now_;
    ASSERT_TRUE(drive([&] { return c->ready(); }, {c.get()}));
    // TLS is complete by now, but that does not end the deadline; only a bound session does. The
    // limit itself is still allowed, and one microsecond more closes.
    now_ = accepted + tcp_handshake_deadline_us;
    ASSERT_TRUE(loop_->run_pass());
    EXPECT_NE(conn(*c), nullptr) << "exactly 5 s is not over the deadline";
    now_ += 1;
    ASSERT_TRUE(loop_->run_pass());
    EXPECT_EQ(conn(*c), nullptr);
    EXPECT_TRUE(closed_by_server(*c));
}

TEST_F(TcpLoop, IdleDeadlineIsJustOver95sSinceTheLastAcceptedFrame) {
    auto c = bound_client();
    now_ += 10'000'000;   // bound: the handshake deadline no longer applies
    c->send_frame(packet_of(4, 26));
    ASSERT_TRUE(drive([&] { return !c->take_frames().empty(); }, {c.get()}));
    const std::int64_t last = conn(*c)->last_activity_us;
    ASSERT_EQ(last, now_);
    c->send_frame(packet_of(0xEE, 26));   // rejected by the engine: does not count as activity
    ASSERT_TRUE(drive([&] { return engine_->count_type(0xEE) == 1; }, {c.get()}));
    // Measured from the keepalive, not from the accept, which was 10 s earlier. As with the
    // handshake deadline, equality still passes.
    now_ = last + tcp_idle_deadline_us;
    ASSERT_TRUE(loop_->run_pass());
    EXPECT_NE(conn(*c), nullptr);
    now_ += 1;
    ASSERT_TRUE(loop_->run_pass());
    EXPECT_EQ(conn(*c), nullptr);
    // Unlike a handshake timeout, this connection had a session, so the engine must be told to end
    // it.
    EXPECT_EQ(engine_->closed_sessions, (std::vector<std::uint32_t>{100}));
}

TEST_F(TcpLoop, EveryAuthenticFrameNotRejectedIsActivity) {
    struct Row {
        const char* what;
        std::uint8_t type;
        bool refreshes;
    };
    const Row rows[] = {
        {"accepted", 4, true},
        {"content dropped at a limit (a join over the room limit)", 0xEF, true},
        {"rejected", 0xEE, false},
    };
    for (const Row& r : rows) {
        engine_->packets.clear();
        auto c = bound_client();
        const std::int64_t bound_at = conn(*c)->last_activity_us;
        now_ += 1'000'000;
        c->send_frame(packet_of(r.type, 26));
        ASSERT_TRUE(drive([&] { return engine_->count_type(r.type) == 1; }, {c.get()})) << r.what;
        EXPECT_EQ(conn(*c)->last_activity_us, r.refreshes ? now_ : bound_at) << r.what;
        c->abort();
        ASSERT_TRUE(loop_->run_pass());
    }
}

TEST_F(TcpLoop, FramesAreCutAcrossAndWithinRecords) {
    auto c = bound_client();
    // Header and packet make 28 bytes, written as records of 1, 9 and 18. The first cut falls
    // inside the length field, the second inside the packet.
    std::vector<std::uint8_t> frame = {0, 26};
    auto ka = packet_of(4, 26);
    frame.insert(frame.end(), ka.begin(), ka.end());
    // One frame split over three records: handed over only when complete.
    c->write({frame.begin(), frame.begin() + 1});
    ASSERT_TRUE(loop_->run_pass());
    c->write({frame.begin() + 1, frame.begin() + 10});
    ASSERT_TRUE(loop_->run_pass());
    EXPECT_EQ(engine_->count_type(4), 0u);
    c->write({frame.begin() + 10, frame.end()});
    ASSERT_TRUE(drive([&] { return engine_->count_type(4) == 1; }, {c.get()}));
    // Three frames in one record: all handled in the same pass.
    std::vector<std::uint8_t> three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), frame.begin(), frame.end());
    c->write(three);
    // The loop stops at the first pass that delivers anything, so finding 3 more packets proves
    // that one pass handled all of them; one frame per pass would give 1.
    std::size_t before = engine_->packets.size();
    for (int round = 0; round < 50 && engine_->packets.size() == before; ++round) ASSERT_TRUE(loop_->run_pass());
    EXPECT_EQ(engine_->packets.size(), before + 3);
}

TEST_F(TcpLoop, FullSizePacketIs1282StreamBytes) {
    auto c = bound_client();
    c->send_frame(packet_of(4, 1280));
    std::vector<std::vector<std::uint8_t>> frames;
    // raw_received() counts bytes still in the client's buffer, so it must be read before
    // take_frames() empties it: 2 + 1280 = 1282.
    ASSERT_TRUE(drive([&] { return c->raw_received() >= 1282; }, {c.get()}));
    EXPECT_EQ(c->raw_received(), 1282u);
    frames = c->take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 1280u);
}

TEST_F(TcpLoop, SlowReaderIsClosedWithoutAGapInTheStream) {
    auto c = bound_client();
    // Far more than the socket buffers and the two 64 KiB stages hold while the client reads nothing.
    engine_->flood_count = 20000;
    // Type 0x31 sets off the flood: 20000 frames of 1282 bytes are about 25.6 MB.
    c->send_frame(packet_of(0x31, 26));
    // Only the server runs here. Stepping the client would drain the socket and the buffers might
    // never fill.
    for (int i = 0; i < 20 && conn(*c) != nullptr; ++i) ASSERT_TRUE(loop_->run_pass());
    ASSERT_EQ(conn(*c), nullptr) << "the frame that did not fit closed the connection";
    EXPECT_EQ(engine_->closed_sessions, (std::vector<std::uint32_t>{100}));
    // Everything that did arrive is whole frames in order, without a hole.
    std::uint32_t expected = 0;
    // An ASSERT in a lambda leaves just the lambda, so a failure here does not stop the loop
    // below.
    auto check = [&] {
        for (const auto& f : c->take_frames()) {
            ASSERT_EQ(f.size(), 1280u);
            // The sequence number is in bytes 1 to 4, high byte first: 0, 0, 1, 2 is 258.
            std::uint32_t seq = static_cast<std::uint32_t>(f[1]) << 24 | f[2] << 16 | f[3] << 8 | f[4];
            ASSERT_EQ(seq, expected);
            ++expected;
        }
    };
    for (int round = 0; round < 100000 && c->step(); ++round) check();
    // The step that finds the close can read data first and still return false, which skips the
    // loop body, so the last frames are checked here.
    check();
    EXPECT_TRUE(c->failed());
    // The lower bound shows that a good part was delivered, the upper one that the flood was
    // really cut off.
    EXPECT_GT(expected, 50u);
    EXPECT_LT(expected, 20000u);
}

TEST_F(TcpLoop, NothingFollowsAFrameThatClosedTheStream) {
    auto c = bound_client();
    // The first answer cannot be framed and closes the connection; the second would fit and,
    // written behind it, would reach the peer as if nothing had been lost.
    c->send_frame(packet_of(0x32, 26));
    EXPECT_TRUE(closed_by_server(*c));
    EXPECT_TRUE(c->take_frames().empty());
    // take_frames() leaves an incomplete frame in the buffer, so 0 here means that not even part
    // of one was sent.
    EXPECT_EQ(c->raw_received(), 0u);
    EXPECT_EQ(engine_->closed_sessions, (std::vector<std::uint32_t>{100}));
}

TEST_F(TcpLoop, PacketForAnotherSessionNeverTakesTheConnectionOver) {
    auto c = bound_client();
    c->send_frame(packet_of(0x30, 26));   // the engine answers for cid 777 toward this peer
    ASSERT_TRUE(drive([&] { return engine_->count_type(0x30) == 1; }, {c.get()}));
    for (int i = 0; i < 5; ++i) {
        c->step();
        ASSERT_TRUE(loop_->run_pass());
    }
    c->step();
    EXPECT_TRUE(c->take_frames().empty()) << "another session's packet is not written here";
    ASSERT_NE(conn(*c), nullptr);
    EXPECT_EQ(conn(*c)->cid, 100u);
    EXPECT_TRUE(engine_->closed_sessions.empty());
    // The connection still carries its own session.
    c->send_frame(packet_of(4, 26));
    std::vector<std::vector<std::uint8_t>> frames;
    ASSERT_TRUE(drive([&] { frames = c->take_frames(); return !frames.empty(); }, {c.get()}));
    EXPECT_EQ(frames[0], packet_of(4, 26));
}

TEST_F(TcpLoop, NewConnectionFromTheSameAddressAndPortReplacesTheOldOne) {
    auto old_client = bound_client();
    // Saved before abort(), which closes the descriptor that local() asks for its address.
    const SocketAddress peer = old_client->local();
    old_client->abort();
    // Accepting comes before servicing in a pass, so the old entry is still there when the new
    // connection from the same address and port is accepted.
    auto fresh = std::make_unique<TlsClient>(tcp_addr_, TLS1_3_VERSION, 0x7F000001u, peer.port);
    ASSERT_TRUE(fresh->connected());
    // A single pass, so the new connection is accepted while the old entry is still in the table.
    ASSERT_TRUE(loop_->run_pass());
    const TcpConnection* k = loop_->tcp()->find(peer);
    ASSERT_NE(k, nullptr);
    EXPECT_FALSE(k->bound) << "the entry is the new connection";
    // The old connection's session went with it, so nothing can address it to this peer later.
    EXPECT_EQ(engine_->closed_sessions, (std::vector<std::uint32_t>{100}));
    EXPECT_EQ(engine_->closed_peers, (std::vector<SocketAddress>{peer}));
    engine_->closed_cids = {100};   // a late report of the old session must not touch the new one
    ASSERT_TRUE(drive([&] { return fresh->ready(); }, {fresh.get()}));
    // Had session 100 still been tied to this address, the late report would have removed the new
    // connection.
    EXPECT_NE(loop_->tcp()->find(peer), nullptr);
}

TEST_F(TcpLoop, SessionEndedByTheEngineDropsItsConnectionQuietly) {
    auto c = bound_client();
    // The engine reports the end of the session itself, so the loop must not report it back: both
    // close lists stay empty.
    engine_->closed_cids = {100};
    ASSERT_TRUE(loop_->run_pass());
    EXPECT_EQ(conn(*c), nullptr);
    EXPECT_TRUE(closed_by_server(*c));
    EXPECT_TRUE(engine_->closed_sessions.empty());
    EXPECT_TRUE(engine_->closed_peers.empty());
}

TEST_F(TcpLoop, HalfClosedPeerHasItsLastFrameHandled) {
    auto c = bound_client();
    c->send_frame(packet_of(4, 40));
    // Only the sending side is shut down. The server may find the frame and the end of the stream
    // in the same pass and must handle the frame before it closes.
    c->close_write();
    ASSERT_TRUE(drive([&] { return conn(*c) == nullptr; }, {c.get()}));
    EXPECT_EQ(engine_->count_type(4), 1u);
    EXPECT_EQ(engine_->closed_sessions, (std::vector<std::uint32_t>{100}));
}

TEST_F(TcpLoop, Tls12ClientNeverGetsAConnection) {
    TlsClient c(tcp_addr_, TLS1_2_VERSION);
    // The client offers at most TLS 1.2, so the handshake fails and the server's entry goes away
    // with it.
    EXPECT_TRUE(closed_by_server(c));
    EXPECT_FALSE(c.ready());
    EXPECT_EQ(loop_->tcp()->connection_count(), 0u);
}

TEST_F(TcpLoop, SeventeenthConnectionFromOneAddressIsRefused) {
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(connect());
    // The clients are not stepped, so these are 16 connections in the middle of their handshake,
    // all from one address.
    ASSERT_TRUE(drive([&] { return loop_->tcp()->connection_count() == 16; }, {}));
    // The TCP connect still succeeds; the refusal shows up as a close once the server has run.
    auto extra = connect();
    EXPECT_TRUE(closed_by_server(*extra));
    EXPECT_EQ(loop_->tcp()->connection_count(), 16u);
    // Other source addresses are still welcome.
    std::vector<std::unique_ptr<TlsClient>> others;
    for (std::uint32_t ip = 2; ip <= 17; ++ip) others.push_back(connect(0x7F000000u | ip));
    ASSERT_TRUE(drive([&] { return loop_->tcp()->connection_count() == 32; }, {}));
}

TEST_F(TcpLoop, FullHandshakeSlotsMakeRoomForAnHonestClient) {
    // Eight addresses hold all 128 handshake slots with silent connections, one a microsecond.
    std::vector<std::unique_ptr<TlsClient>> flood;
    for (std::uint32_t i = 0; i < 128; ++i) {
        flood.push_back(connect(0x7F000100u | (i / 16 + 1)));
        ASSERT_TRUE(drive([&] { return loop_->tcp()->connection_count() == i + 1; }, {})) << i;
        // Gives every connection its own accept time, so the oldest is clearly flood[0]. All 128
        // steps together are far below the handshake deadline.
        now_ += 1;
    }
    // A newcomer from another address takes the slot of the oldest of them, completes its TLS
    // handshake, binds a session and gets its Keepalive answered.
    auto honest = connect(0x7F0001FEu);
    ASSERT_TRUE(drive([&] { return honest->ready(); }, {honest.get()}));
    // One came in and one went out, so the total is unchanged.
    EXPECT_EQ(loop_->tcp()->connection_count(), 128u);
    EXPECT_EQ(conn(*flood[0]), nullptr);
    EXPECT_NE(conn(*flood[1]), nullptr);
    EXPECT_TRUE(closed_by_server(*flood[0]));
    honest->send_frame(packet_of(1, 159));
    std::vector<std::vector<std::uint8_t>> frames;
    ASSERT_TRUE(drive([&] { frames = honest->take_frames(); return !frames.empty(); }, {honest.get()}));
    EXPECT_EQ(frames[0][0], 2);
    // Bound, so it no longer counts among the connections still in their handshake.
    ASSERT_TRUE(conn(*honest)->bound);
    honest->send_frame(packet_of(4, 26));
    ASSERT_TRUE(drive([&] { frames = honest->take_frames(); return !frames.empty(); }, {honest.get()}));
    EXPECT_EQ(frames[0], packet_of(4, 26));

    // The per-address cap still holds: a flooding address at 16 gets nothing more.
    auto more = connect(0x7F000102u);
    EXPECT_TRUE(closed_by_server(*more));
    EXPECT_NE(conn(*flood[16]), nullptr);
}

// A connection refused at accept has never seen a byte from the server: its ClientHello was not read.
bool refused_before_tls(TlsClient& c) { return c.failed() && !c.ready() && SSL_get_peer_certificate(c.ssl()) == nullptr; }

class TcpRates : public TcpLoop {
protected:
    TcpRates() { rates_ = TlsAdmissionLimits{2, 3, 50, 6}; }   // 3 at once and 2/s per address; 6 and 50/s in all
};

TEST_F(TcpRates, ExcessConnectionsAreClosedBeforeAnyTlsWork) {
    std::vector<std::unique_ptr<TlsClient>> from_one;
    for (int i = 0; i < 4; ++i) from_one.push_back(connect(0x7F000002u));
    for (int round = 0; round < 400 && !from_one[3]->failed(); ++round) {
        EXPECT_TRUE(loop_->run_pass());
        for (auto& c : from_one) c->step();
    }
    EXPECT_TRUE(refused_before_tls(*from_one[3]));
    EXPECT_EQ(loop_->tcp()->counters().accept_rate_refusals, 1u);
    ASSERT_TRUE(drive([&] { return from_one[0]->ready() && from_one[1]->ready() && from_one[2]->ready(); },
                      {from_one[0].get(), from_one[1].get(), from_one[2].get()}));
    // Another address has its own bucket; half a second later the first has one token again.
    auto other = connect(0x7F000003u);
    ASSERT_TRUE(drive([&] { return other->ready(); }, {other.get()}));
    now_ += 500'000;
    auto again = connect(0x7F000002u);
    ASSERT_TRUE(drive([&] { return again->ready(); }, {again.get()}));
    auto too_soon = connect(0x7F000002u);
    EXPECT_TRUE(closed_by_server(*too_soon));
    EXPECT_TRUE(refused_before_tls(*too_soon));
    EXPECT_EQ(loop_->tcp()->counters().accept_rate_refusals, 2u);
}

TEST_F(TcpRates, TheServerWideRateHoldsAcrossAddresses) {
    // Six at once in all, and one more kept for an address that was quiet.
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (std::uint32_t ip = 2; ip <= 9; ++ip) clients.push_back(connect(0x7F000000u | ip));
    ASSERT_TRUE(drive([&] { return clients.back()->failed(); }, {clients.back().get()}));
    EXPECT_TRUE(refused_before_tls(*clients.back()));
    EXPECT_EQ(loop_->tcp()->connection_count(), 7u);
    EXPECT_EQ(loop_->tcp()->counters().accept_rate_refusals, 1u);
}

TEST_F(TcpLoop, APassTakesOnlyAFewClientHellos) {
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (std::uint32_t ip = 2; ip < 2 + 2 * tcp_handshake_feeds_per_pass; ++ip) clients.push_back(connect(0x7F000000u | ip));
    auto answered = [&] {
        std::size_t n = 0;
        for (auto& c : clients) {
            c->step();
            n += c->ready();
        }
        return n;
    };
    EXPECT_TRUE(loop_->run_pass());
    EXPECT_EQ(answered(), tcp_handshake_feeds_per_pass);
    EXPECT_TRUE(loop_->busy()) << "the rest follow in the next pass, at once";
    EXPECT_TRUE(loop_->run_pass());
    EXPECT_EQ(answered(), 2 * tcp_handshake_feeds_per_pass);
}

TEST_F(TcpLoop, StopDropsConnectionsWithoutEngineCalls) {
    auto c = bound_client();
    stop_->store(true);
    // A false return tells the caller to run no more passes, so drive(), which expects true,
    // cannot be used after this.
    EXPECT_FALSE(loop_->run_pass());
    for (int i = 0; i < 100 && c->step(); ++i) {}
    EXPECT_TRUE(c->failed()) << "the socket was closed";
    // At a stop the bound session is not reported to the engine, in contrast to every other close
    // of a bound connection by the loop itself above.
    EXPECT_TRUE(engine_->closed_sessions.empty());
    EXPECT_TRUE(engine_->closed_peers.empty());
}

}  // namespace
}  // namespace mirantel
