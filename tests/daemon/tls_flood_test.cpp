// A ClientHello flood from one address against the real server: the flooding address gets its
// TLS rate and no more (the rest is closed before any TLS work), and an honest client from
// another address still completes its TLS and protocol handshakes.
#include <openssl/ssl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "proto/client.h"
#include "tests/daemon/running_server.h"
#include "tests/server/tcp_tls_client.h"
#include "testkit/udp_client.h"

namespace mirantel {
namespace {

using Clock = std::chrono::steady_clock;
using test::RunningServer;

constexpr std::uint32_t flood_ip = 0x7F000002;    // 127.0.0.2
constexpr std::uint32_t honest_ip = 0x7F000003;   // 127.0.0.3
constexpr int flood_size = 120;
// The defaults the server starts with: a burst of 16 per address, then 4 a second.
constexpr double address_burst = 16, address_rate = 4;

// The server answered the ClientHello: its certificate arrived.
bool answered(const test::TlsClient& c) {
    X509* cert = SSL_get_peer_certificate(c.ssl());
    X509_free(cert);
    return cert != nullptr;
}

TEST_F(RunningServer, ClientHelloFloodFromOneAddressLeavesTheDoorOpenForOthers) {
    std::vector<std::unique_ptr<test::TlsClient>> flood;
    std::unique_ptr<test::TlsClient> honest;
    double honest_ms = 0;
    const auto start = Clock::now();
    for (int i = 0; i < flood_size; ++i) {
        // Each flood connection sends its ClientHello and closes its side, as a replaying
        // flooder does; it never reads a byte.
        flood.push_back(std::make_unique<test::TlsClient>(tcp_, TLS1_3_VERSION, flood_ip));
        ASSERT_TRUE(flood.back()->connected()) << i;
        flood.back()->close_write();
        if (i == flood_size / 2) {
            const auto t0 = Clock::now();
            honest = std::make_unique<test::TlsClient>(tcp_, TLS1_3_VERSION, honest_ip);
            ASSERT_TRUE(honest->wait_until([&] { return honest->ready(); }, 1000)) << "honest TLS handshake";
            honest_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
    }
    const double flood_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Every flood connection ends: answered and closed after its end of stream, or refused.
    for (auto& c : flood) EXPECT_TRUE(c->wait_closed(5000));
    std::size_t got_answer = 0;
    for (auto& c : flood) got_answer += answered(*c);
    const double allowed = address_burst + std::ceil(address_rate * flood_seconds) + 1;
    EXPECT_LE(static_cast<double>(got_answer), allowed) << "the flood lasted " << flood_seconds << " s";
    EXPECT_GE(got_answer, static_cast<std::size_t>(address_burst));
    EXPECT_GE(flood_size - got_answer, static_cast<std::size_t>(flood_size - allowed)) << "refused before any TLS";
    auto refusal = wait_event("PER_IP_LIMIT");
    ASSERT_TRUE(refusal);
    EXPECT_EQ((*refusal)["msg"], "tls_ip_rate");

    // The honest client's connection carries a session as usual.
    ClientHandshake hs(test::random_key(), server_public_);
    auto session = test::tcp_handshake(*honest, hs);
    ASSERT_TRUE(session);
    EXPECT_TRUE(test::tcp_keepalive_round_trip(*honest, *session));
    RecordProperty("honest_tls_handshake_ms", std::to_string(honest_ms));
}

}  // namespace
}  // namespace mirantel
