// mirantel pair, servers and ping through the real binaries on loopback.
#include <gtest/gtest.h>

#include "tests/client/mirantel_runner.h"

namespace mirantel::test {
namespace {

class CliProcessTest : public ClientAgainstServer {};

// Cuts the rest of the line after the marker. An empty result means the marker was absent, which
// the caller must assert on, because searching the listing for an empty fingerprint would prove
// little.
std::string banner_fingerprint(const std::string& out) {
    const std::string marker = "  Fingerprint : ";
    auto at = out.find(marker);
    if (at == std::string::npos) return {};
    return out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
}

TEST_F(CliProcessTest, PairFromTheBannerShowsTheSameFingerprint) {
    pair();
    // No further waiting is needed: pair() returns only after the whole Link line has arrived, and
    // the banner prints the fingerprint before it.
    const std::string fp = banner_fingerprint(child_->out_so_far());
    ASSERT_FALSE(fp.empty());
    auto listed = mirantel({"servers"});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find("default  " + fp), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("udp " + to_string(udp_)), std::string::npos) << listed.out;

    // The same name again is refused unless replaced, with a one-line message.
    auto again = mirantel({"pair", banner_link()});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_NE(again.err.find("already paired"), std::string::npos) << again.err;
    // The newline count pins the message to exactly one finished line.
    EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1);
    EXPECT_EQ(mirantel({"pair", banner_link(), "--replace"}).exit_status, 0);
}

TEST_F(CliProcessTest, PingOverUdpAndTls) {
    pair();
    // One pairing serves both transports, since the link carries the UDP and the TCP address.
    for (const bool tls : {false, true}) {
        std::vector<std::string> args = {"ping", "--count", "5", "--interval", "20"};
        if (tls) args.push_back("--tls");
        auto r = mirantel(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.out.find(tls ? "via tls " + to_string(tcp_) : "via udp " + to_string(udp_)), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("5 keepalives, 5 answered, 0 lost (0.0 %)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("rtt min "), std::string::npos) << r.out;
    }
    // The server saw both handshakes as real sessions.
    EXPECT_TRUE(wait_event("HS_OK"));
}

TEST_F(CliProcessTest, FailuresExitWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"ping"}, "no paired server"},
        {{"pair", "mirantel://server?s=1.2.3.4:5"}, "lacks one of"},
        {{"frobnicate"}, "unknown command"},
        {{"ping", "--count", "zero"}, "--count wants"},
    };
    for (const auto& c : cases) {
        // No case stores a server in the "empty" folder, so ping still finds none whatever the
        // order of the cases.
        auto r = mirantel(c.args, "empty");
        EXPECT_EQ(r.exit_status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST_F(CliProcessTest, ServerWithAnotherKeyIsUnreachable) {
    // A link with this server's addresses but someone else's key: MAC1 fails, the server stays
    // silent, and ping reports it after its retries.
    std::string link = banner_link();
    auto sp = link.find("&sp=");
    ASSERT_NE(sp, std::string::npos);
    crypto::SecretKey other;
    other[0] = 1;
    // Only the sp value is swapped. The 4 skips "&sp=", and 43 is the length of a 32-byte key in
    // unpadded base64url (256 bits at 6 per character, rounded up), so the tail starts exactly at
    // "&ed=".
    link = link.substr(0, sp + 4) + crypto::base64url_encode(crypto::x25519_public_key(other)) + link.substr(sp + 4 + 43);
    // Pairing must still succeed: the link is well formed, and the wrong key shows only when ping
    // tries the handshake.
    ASSERT_EQ(mirantel({"pair", link}).exit_status, 0);
    auto r = mirantel({"ping", "--count", "1"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("did not answer the handshake"), std::string::npos) << r.err;
}

TEST_F(CliProcessTest, AServerThatIsNotRunningIsToldFromOneThatDoesNotAnswer) {
    // The link names a UDP port where nothing listens: the closed port comes back as such (the
    // client's socket is connected, so the refusal reaches it), not as a silent server.
    std::string link = banner_link();
    const std::string port = std::to_string(udp_.port);
    const auto at = link.find(":" + port);
    ASSERT_NE(at, std::string::npos) << link;
    std::uint16_t closed = 0;
    {
        auto sock = platform::UdpSocket::open_bound(SocketAddress{localhost, 0});
        ASSERT_TRUE(sock);
        auto local = sock->local_address();
        ASSERT_TRUE(local);
        closed = local->port;
    }
    link.replace(at + 1, port.size(), std::to_string(closed));
    ASSERT_EQ(mirantel({"pair", link}).exit_status, 0);
    auto r = mirantel({"ping", "--count", "1"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("is not running (its port is closed)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace mirantel::test
