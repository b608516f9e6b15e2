/*
 * Checks the health probe server at two levels. The first tests call its pure steps directly:
 * request bytes become a line, the line and two flags choose an answer, and the answer becomes
 * response bytes. The fixture tests then run health_thread_main on a real loopback socket and
 * compare what a client reads with health_response_bytes, whose literal text ExactBytes pins down.
 * Test and server thread share the heartbeat, the stop flag, the waiter and a movable clock
 * offset, so the thread has to be joined before the fixture goes away.
 */
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/socket.h"
#include "server/health.h"

namespace mirantel {
namespace {

// The span borrows the string's memory, so the string must outlive every use of the result.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct LineCase {
    const char* label;
    std::string request;
    HealthResponse live;      // answer with a running I/O thread
};

TEST(HealthRequest, LinesAndAnswers) {
    // Some rows matter as pairs. Text after "GET /livez " is ignored, as the valid two-byte
    // character shows, so the \xff, overlong and surrogate rows fail for their encoding alone.
    // With "\r\r\n" one CR goes with the LF and the other stays glued to the path, which then no
    // longer matches.
    const LineCase cases[] = {
        {"livez with headers", "GET /livez HTTP/1.1\r\nHost: a\r\n\r\n", HealthResponse::ok},
        {"livez alone", "GET /livez", HealthResponse::ok},
        {"livez sub-path", "GET /livez/x HTTP/1.1\r\n", HealthResponse::not_found},
        {"livezz", "GET /livezz HTTP/1.1\r\n", HealthResponse::not_found},
        {"lower-case method", "get /livez HTTP/1.1\r\n", HealthResponse::not_found},
        {"HEAD", "HEAD /livez HTTP/1.1\r\n", HealthResponse::not_found},
        {"readyz", "GET /readyz HTTP/1.1\r\n", HealthResponse::ready},
        {"readyz alone", "GET /readyz", HealthResponse::ready},
        {"readyz query", "GET /readyz?x=1 HTTP/1.1\r\n", HealthResponse::not_found},
        {"LF without CR", "GET /readyz\n", HealthResponse::ready},
        {"CR before LF lost with it", "GET /livez\r\n", HealthResponse::ok},
        {"double CR keeps one", "GET /livez\r\r\n", HealthResponse::not_found},
        {"empty", "", HealthResponse::not_found},
        {"invalid UTF-8", "GET /livez \xff\r\n", HealthResponse::not_found},
        {"overlong UTF-8", "GET /livez \xc0\xaf\r\n", HealthResponse::not_found},
        {"valid UTF-8 after the path", "GET /livez \xc3\xa9\r\n", HealthResponse::ok},
        {"surrogate", "GET /livez \xed\xa0\x80\r\n", HealthResponse::not_found},
        {"leading space", " GET /livez\r\n", HealthResponse::not_found},
    };
    for (const auto& c : cases) {
        std::string line = health_request_line(bytes_of(c.request));
        EXPECT_EQ(choose_health_response(line, false, false), c.live) << c.label;
    }
}

TEST(HealthRequest, StallAndStopChangeTheAnswers) {
    struct Row { bool stalled, stopping; HealthResponse livez, readyz; };
    // A stall changes both answers, a stop only /readyz. When both are set, /livez still reports
    // the stall, while /readyz says draining in each of the three abnormal rows.
    const Row rows[] = {
        {false, false, HealthResponse::ok, HealthResponse::ready},
        {true, false, HealthResponse::stalled, HealthResponse::draining},
        {false, true, HealthResponse::ok, HealthResponse::draining},
        {true, true, HealthResponse::stalled, HealthResponse::draining},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(choose_health_response("GET /livez", r.stalled, r.stopping), r.livez);
        EXPECT_EQ(choose_health_response("GET /readyz", r.stalled, r.stopping), r.readyz);
        // An unknown path is not found whatever the flags say, so the path is decided before the
        // state.
        EXPECT_EQ(choose_health_response("GET /x", r.stalled, r.stopping), HealthResponse::not_found);
    }
}

TEST(HealthRequest, StallStartsAtFiveSeconds) {
    // Times are in microseconds, so this heartbeat lies at 1000 s, far enough from zero that a
    // clock reading 10 us earlier is still positive.
    const std::uint64_t hb = 1'000'000'000;
    EXPECT_FALSE(heartbeat_stalled(static_cast<std::int64_t>(hb) + 4'999'999, hb));
    // The limit itself counts as stalled: an age of 4,999,999 us passes and 5,000,000 us does not.
    EXPECT_TRUE(heartbeat_stalled(static_cast<std::int64_t>(hb) + 5'000'000, hb));
    // A clock slightly behind the heartbeat must give age 0. A plain unsigned subtraction would
    // turn -10 into a huge age and report a stall.
    EXPECT_FALSE(heartbeat_stalled(static_cast<std::int64_t>(hb) - 10, hb));   // saturates at 0
    // The largest possible age must not overflow into a small or negative one.
    EXPECT_TRUE(heartbeat_stalled(std::numeric_limits<std::int64_t>::max(), 0));
}

// Content-Length counts the body alone, for example 9 for "not found", and has to change together
// with the text.
TEST(HealthResponses, ExactBytes) {
    EXPECT_EQ(health_response_bytes(HealthResponse::ok),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    EXPECT_EQ(health_response_bytes(HealthResponse::ready),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nready");
    EXPECT_EQ(health_response_bytes(HealthResponse::not_found),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
    EXPECT_EQ(health_response_bytes(HealthResponse::stalled),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 7\r\nConnection: close\r\n\r\nstalled");
    EXPECT_EQ(health_response_bytes(HealthResponse::draining),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 8\r\nConnection: close\r\n\r\ndraining");
}

// The real thread on a loopback listener. The clock is the monotonic clock plus an offset the
// test can move, so a stale heartbeat needs no waiting.
class HealthThread : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port. The real address is read back below, before the
        // listener is moved into the context.
        auto l = platform::TcpListener::open_bound(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0});
        ASSERT_TRUE(l) << l.error().text;
        auto addr = l->local_address();
        ASSERT_TRUE(addr);
        address_ = *addr;
        // This must happen before the thread starts: the initial 0 would read as a heartbeat from
        // time zero, and thus as a stall once the monotonic clock is past 5 s.
        heartbeat_->store(static_cast<std::uint64_t>(now()));
        // The clock lambda captures this, so the thread may call into the fixture until stop() has
        // joined it.
        HealthContext ctx{std::move(*l), heartbeat_, stop_, [this] { return now(); }, waiter_};
        thread_ = std::thread(health_thread_main, std::move(ctx));
    }
    void TearDown() override { stop(); }
    void stop() {
        // The flag is set before the wake, so the woken thread finds it. The joinable check lets a
        // test call stop() itself and TearDown call it again, and covers a SetUp that failed
        // before the thread began.
        stop_->store(true);
        waiter_->wake();
        if (thread_.joinable()) thread_.join();
    }
    // Called from both the test and the server thread, which is why the offset is atomic.
    std::int64_t now() const { return platform::monotonic_us() + offset_.load(); }

    // Sends `parts` (each its own send) and reads until the server closes.
    std::string ask(std::initializer_list<std::string_view> parts, bool half_close = false) {
        auto s = platform::TcpStream::connect(address_);
        EXPECT_TRUE(s);
        if (!s) return {};
        // Without this, the system may hold back a small later part and merge it with others,
        // which would weaken the split-request test.
        EXPECT_TRUE(s->set_nodelay(true));
        // Bounds each send and receive to 5 s, so a server that never closes cannot hang the test.
        EXPECT_TRUE(s->set_timeouts(5'000'000, 5'000'000));
        for (auto p : parts) EXPECT_EQ(s->send(bytes_of(p)).bytes, p.size());
        // Ends only the sending direction; the answer can still be read afterwards.
        if (half_close) s->shutdown_write();
        std::string got;
        std::uint8_t buf[256];
        for (;;) {
            auto r = s->receive(buf);
            if (r.status != platform::IoStatus::ok) {
                // A request longer than what the server reads ends in a reset after the answer.
                EXPECT_TRUE(r.status == platform::IoStatus::closed || r.status == platform::IoStatus::transient);
                break;
            }
            got.append(reinterpret_cast<char*>(buf), r.bytes);
        }
        return got;
    }

    SocketAddress address_;
    std::shared_ptr<std::atomic<std::uint64_t>> heartbeat_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<platform::ReadinessWait> waiter_ = std::make_shared<platform::ReadinessWait>();
    std::atomic<std::int64_t> offset_{0};
    std::thread thread_;
};

TEST_F(HealthThread, AnswersLiveAndReadyWithExactBytes) {
    // Each ask opens a new connection, so the thread must return to accepting after every answer.
    EXPECT_EQ(ask({"GET /livez HTTP/1.1\r\nHost: localhost\r\n\r\n"}), health_response_bytes(HealthResponse::ok));
    EXPECT_EQ(ask({"GET /readyz HTTP/1.1\r\n\r\n"}), health_response_bytes(HealthResponse::ready));
    EXPECT_EQ(ask({"POST /readyz HTTP/1.1\r\n\r\n"}), health_response_bytes(HealthResponse::not_found));
}

TEST_F(HealthThread, RequestWithoutLineEndIsAnsweredAfterTheReadTimeout) {
    EXPECT_EQ(ask({"GET /livez"}), health_response_bytes(HealthResponse::ok));
    // No bytes give an empty line, which matches no path.
    EXPECT_EQ(ask({}), health_response_bytes(HealthResponse::not_found));          // silent client
    EXPECT_EQ(ask({"GET /readyz"}, true), health_response_bytes(HealthResponse::ready));   // peer closed
}

TEST_F(HealthThread, SplitRequestIsJoined) {
    // The cuts fall inside the path and between CR and LF. Judging the first piece alone would see
    // "GET /re" and answer not found.
    EXPECT_EQ(ask({"GET /re", "adyz HTTP/1.1\r", "\nHost: x\r\n\r\n"}), health_response_bytes(HealthResponse::ready));
}

TEST_F(HealthThread, OnlyTheFirst512BytesCount) {
    // The request is 11 + 600 + 2 = 613 bytes, so its line end lies beyond the first 512 bytes,
    // yet the path and the space after it are inside them.
    std::string longer = "GET /livez " + std::string(600, 'a') + "\r\n";
    EXPECT_EQ(ask({longer}), health_response_bytes(HealthResponse::ok));
    // The path itself beyond 512 bytes: the line is cut, and it still does not match.
    std::string cut = "GET /" + std::string(600, 'b') + "\r\n";
    EXPECT_EQ(ask({cut}), health_response_bytes(HealthResponse::not_found));
}

TEST_F(HealthThread, StaleHeartbeatGivesStalledAndDraining) {
    offset_.store(6'000'000);   // the I/O thread has not started a pass for 6 s
    EXPECT_EQ(ask({"GET /livez HTTP/1.1\r\n\r\n"}), health_response_bytes(HealthResponse::stalled));
    EXPECT_EQ(ask({"GET /readyz HTTP/1.1\r\n\r\n"}), health_response_bytes(HealthResponse::draining));
    // now() includes the 6 s offset. Storing the bare monotonic time would leave the heartbeat 6 s
    // old and the answer stalled.
    heartbeat_->store(static_cast<std::uint64_t>(now()));   // a new pass
    EXPECT_EQ(ask({"GET /livez HTTP/1.1\r\n\r\n"}), health_response_bytes(HealthResponse::ok));
}

// The thread sleeps until a probe arrives; a stop wakes it at once instead of at its longest wait.
TEST_F(HealthThread, StopEndsTheThreadAndClosesTheListener) {
    const std::int64_t before = platform::monotonic_us();
    stop();
    // The measured span includes the join, so the thread has really ended within it.
    EXPECT_LT(platform::monotonic_us() - before, health_longest_wait_us);
    // There is no pause after the join: the listener must already be closed when the thread ends.
    auto s = platform::TcpStream::connect(address_);
    EXPECT_FALSE(s);
}

}  // namespace
}  // namespace mirantel
