// The real miranteld on loopback: UDP and TLS clients of the protocol, the health probe, and the
// process rules around the runtime (ports in use, stop signals).
#include <signal.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/socket.h"
#include "proto/crypto.h"
#include "server/health.h"
#include "testkit/process_runner.h"
#include "tests/daemon/running_server.h"
#include "tests/server/tcp_tls_client.h"
#include "tests/support/health_client.h"
#include "testkit/temp_dir.h"
#include "testkit/udp_client.h"

namespace mirantel {
namespace {

using nlohmann::json;

using test::find_event;
using test::localhost;
using test::RunningServer;

// ---- UDP -------------------------------------------------------------------------------------

TEST_F(RunningServer, UdpHandshakeAndKeepalive) {
    test::UdpClient c(udp_, server_public_);
    ASSERT_TRUE(c.handshake());
    EXPECT_TRUE(c.keepalive_round_trip());
    // The event may have been logged during the handshake already; wait_event searches all the
    // output so far, so asking late does not miss it.
    auto ok = wait_event("HS_OK");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["msg"], "udp_rlc");
}

TEST_F(RunningServer, Datagram1280ReachesTheEngineAnd1281DoesNot) {
    // A handshake type of the wrong length is refused by the engine with its length in the
    // event, so the event shows which datagrams got there.
    test::UdpClient c(udp_, server_public_);
    // The oversized datagram goes first: had it reached the engine, its refusal would be expected
    // ahead of the other's, with 1281 in the event.
    c.send(test::packet_of(1, 1281));
    c.send(test::packet_of(1, 1280));
    auto refused = wait_event("HS_AUTH_FAIL");
    ASSERT_TRUE(refused) << child_->err_so_far();
    EXPECT_EQ((*refused)["msg"], "bad_init_len");
    EXPECT_EQ((*refused)["b"], 1280);
}

TEST_F(RunningServer, BurstOf200KeepalivesIsAllAnswered) {
    test::UdpClient c(udp_, server_public_);
    ASSERT_TRUE(c.handshake());
    // The client exposes its session as const, but seal and open are called on it here as
    // non-const.
    auto& session = const_cast<ClientSession&>(*c.session());
    // All 200 go out before the first reply is read, so the server faces a real burst and the
    // replies pile up in the client's socket.
    for (int i = 0; i < 200; ++i) {
        PacketBytes out;
        ASSERT_TRUE(session.seal(OuterType::Keepalive, {}, out));
        c.send(out.span());
    }
    int answered = 0;
    while (answered < 200) {
        auto reply = c.receive();
        // The first receive that brings nothing ends the count, so a lost reply shows up as a
        // number below 200 and not as a hang.
        if (!reply) break;
        // The plaintext is the packet less 26 bytes of overhead; a keepalive without payload is 26
        // bytes long and opens to nothing.
        std::vector<std::uint8_t> plain(reply->size() - 26);
        auto type = session.open(*reply, plain);
        if (type && *type == OuterType::Keepalive) ++answered;
    }
    EXPECT_EQ(answered, 200);
}

// ---- TLS -------------------------------------------------------------------------------------

TEST_F(RunningServer, TlsHandshakeAndKeepalive) {
    test::TlsClient tls(tcp_);
    // The protocol's own handshake runs inside the TLS connection and yields a session of its own,
    // which seals the keepalive below.
    ClientHandshake hs(test::random_key(), server_public_);
    auto session = test::tcp_handshake(tls, hs);
    ASSERT_TRUE(session);
    EXPECT_TRUE(test::tcp_keepalive_round_trip(tls, *session));
    EXPECT_EQ(SSL_version(tls.ssl()), TLS1_3_VERSION);
    auto ok = wait_event("HS_OK");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["msg"], "tcp_tls");
}

TEST_F(RunningServer, Tls12ClientIsRefused) {
    test::TlsClient tls(tcp_, TLS1_2_VERSION);
    EXPECT_FALSE(tls.wait_until([&] { return tls.ready(); }));
    // Tells a refusal from a server that merely stayed silent: the wait above would be false in
    // both cases.
    EXPECT_TRUE(tls.failed());
}

TEST_F(RunningServer, CertificateNamesValidityKeyAndSerial) {
    test::TlsClient tls(tcp_);
    ASSERT_TRUE(tls.wait_until([&] { return tls.ready(); }));
    // get1 takes a reference that X509_free gives back at the end. The get0 results below are
    // borrowed from the certificate and must not be used after that.
    X509* cert = SSL_get1_peer_certificate(tls.ssl());
    ASSERT_NE(cert, nullptr);
    // A decoded copy that the test owns, or null when the extension is absent; the loop then does
    // nothing and the comparison fails on an empty list.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    std::vector<std::string> dns;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        // dNSName is one member of a union, valid to read only for this type.
        ASSERT_EQ(gn->type, GEN_DNS);
        dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                         static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName)));
    }
    GENERAL_NAMES_free(names);
    // The order counts. The last name comes from the fixture's --name "Test Radio", without its
    // space.
    EXPECT_EQ(dns, (std::vector<std::string>{"localhost", "mirantel.local", "TestRadio"}));

    std::tm from{}, until{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert), &from), 1);
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert), &until), 1);
    // tm_year counts from 1900 and tm_mon from 0, so the validity runs from 1 January 1975 to 1
    // January 4096, both at midnight.
    EXPECT_EQ(std::vector<int>({from.tm_year + 1900, from.tm_mon, from.tm_mday, from.tm_hour, from.tm_min, from.tm_sec}),
              std::vector<int>({1975, 0, 1, 0, 0, 0}));
    EXPECT_EQ(std::vector<int>({until.tm_year + 1900, until.tm_mon, until.tm_mday, until.tm_hour, until.tm_min, until.tm_sec}),
              std::vector<int>({4096, 0, 1, 0, 0, 0}));

    EVP_PKEY* key = X509_get0_pubkey(cert);
    char curve[64] = {};
    std::size_t curve_len = 0;
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &curve_len), 1);
    EXPECT_STREQ(curve, "prime256v1");
    // An uncompressed P-256 point: one format byte and two coordinates of 32 bytes each.
    unsigned char point[65];
    std::size_t point_len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &point_len), 1);
    auto digest = crypto::sha256({point, point_len});
    // The serial is the first 20 bytes of the SHA-256 of the public point with the top bit
    // cleared, which keeps it positive within 20 bytes: a first byte of 0xF3 becomes 0x73.
    digest[0] &= 0x7F;
    BIGNUM* expected = BN_bin2bn(digest.data(), 20, nullptr);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    EXPECT_EQ(BN_cmp(expected, serial), 0);
    BN_free(expected);
    BN_free(serial);
    X509_free(cert);
}

TEST_F(RunningServer, BadFirstFramesCloseTheConnection) {
    // claimed is the length announced in the frame, passed separately from the packet's bytes.
    struct Row { const char* label; std::vector<std::uint8_t> packet; std::size_t claimed; };
    const Row rows[] = {
        {"keepalive first", test::packet_of(4, 26), 26},
        {"length 0", {}, 0},
        {"length 1281", test::packet_of(1, 1281), 1281},
    };
    // Each row needs a new connection, because the server is expected to close the one before.
    for (const auto& r : rows) {
        test::TlsClient tls(tcp_);
        ASSERT_TRUE(tls.wait_until([&] { return tls.ready(); })) << r.label;
        tls.send_frame(r.packet, r.claimed);
        EXPECT_TRUE(tls.wait_closed()) << r.label;
    }
}

TEST_F(RunningServer, SilentConnectionIsClosedAfter5Seconds) {
    // Taken before connecting, so the measured time includes the TLS handshake and cannot fall
    // short of the server's own 5 seconds.
    auto t0 = std::chrono::steady_clock::now();
    test::TlsClient tls(tcp_);
    ASSERT_TRUE(tls.wait_until([&] { return tls.ready(); }));
    // Waits longer than the 7 seconds allowed below, so a slightly late close is reported by its
    // time.
    EXPECT_TRUE(tls.wait_closed(8000));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(5000));
    EXPECT_LT(took, std::chrono::milliseconds(7000));
}

TEST_F(RunningServer, SeventeenthConnectionFromOneAddressIsClosed) {
    // Keeps the 16 connections open to the end; one that closed early would free a place for the
    // seventeenth.
    std::vector<std::unique_ptr<test::TlsClient>> kept;
    for (int i = 0; i < 16; ++i) {
        kept.push_back(std::make_unique<test::TlsClient>(tcp_));
        // Waiting for each handshake makes sure the server has taken this connection before the
        // next one comes.
        ASSERT_TRUE(kept.back()->wait_until([&] { return kept.back()->ready(); })) << i;
    }
    test::TlsClient extra(tcp_);
    EXPECT_TRUE(extra.wait_closed());
    // The extra connection is dropped before its TLS handshake completes, not after.
    EXPECT_FALSE(extra.ready());
    // From another loopback address the door is still open.
    test::TlsClient other(tcp_, TLS1_3_VERSION, 0x7F000002);
    EXPECT_TRUE(other.wait_until([&] { return other.ready(); }));
}

// ---- Health ----------------------------------------------------------------------------------

using test::ask_health;

TEST_F(RunningServer, HealthProbeAnswers) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    const std::string ready = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nready";
    const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
    struct Row { const char* request; const std::string& answer; };
    // Method and path must match exactly: a longer path, a query, lower case, HEAD or a stray byte
    // after the path all get the 404.
    const Row rows[] = {
        {"GET /livez HTTP/1.1\r\nHost: localhost\r\n\r\n", ok},
        {"GET /readyz HTTP/1.1\r\n\r\n", ready},
        {"GET /livez/x HTTP/1.1\r\n\r\n", not_found},
        {"GET /livezz HTTP/1.1\r\n\r\n", not_found},
        {"get /livez HTTP/1.1\r\n\r\n", not_found},
        {"HEAD /livez HTTP/1.1\r\n\r\n", not_found},
        {"GET /readyz?x=1 HTTP/1.1\r\n\r\n", not_found},
        {"GET /livez \xff\r\n\r\n", not_found},
    };
    for (const auto& r : rows) EXPECT_EQ(ask_health(health_, r.request), r.answer) << r.request;
}

// ---- Process ---------------------------------------------------------------------------------

TEST(RuntimeProcess, PortInUseFailsTheStart) {
    // Port 0 lets the system choose. Both sockets stay open through the loop, which is what keeps
    // the ports taken.
    auto udp_taken = platform::UdpSocket::open_bound(SocketAddress{localhost, 0});
    auto tcp_taken = platform::TcpListener::open_bound(SocketAddress{localhost, 0});
    ASSERT_TRUE(udp_taken && tcp_taken);
    struct Row { const char* label; std::string udp; std::string tcp; };
    const Row rows[] = {
        {"UDP", to_string(*udp_taken->local_address()), "127.0.0.1:0"},
        {"TCP", "127.0.0.1:0", to_string(*tcp_taken->local_address())},
    };
    for (const auto& r : rows) {
        test::TempDir home;
        // Health and LAN advertising are off, so the row's taken port is the only conflict set up.
        auto result = test::run_miranteld({"--home", home.path(), "--listen-udp", r.udp, "--listen-tcp", r.tcp,
                                           "--health-bind", "off", "--advertise-lan", "off"});
        EXPECT_EQ(result.exit_status, 1) << r.label;
        // label is a char pointer; the std::string makes this compare the text and not the
        // addresses.
        const std::string taken = r.label == std::string("UDP") ? r.udp : r.tcp;
        const std::string expected = "FATAL: failed to start server: " + std::string(r.label) + " " + taken +
                                     ": address already in use\n";
        EXPECT_NE(result.err.find(expected), std::string::npos)
            << r.label << ": " << result.err;
    }
}

TEST(RuntimeProcess, StopSignalsShutDownGracefully) {
    for (int sig : {SIGINT, SIGTERM}) {
        test::TempDir home;
        test::Child child({"--home", home.path(), "--listen-udp", "127.0.0.1:0", "--listen-tcp", "127.0.0.1:0",
                           "--health-bind", "off", "--advertise-lan", "off", "--log-format", "json"},
                          test::RunOptions{});
        ASSERT_TRUE(child.started());
        while (!find_event(child.err_so_far(), "SERVER_START")) ASSERT_TRUE(child.pump(100)) << sig;
        // Sent only once SERVER_START has been seen: a signal during start-up could end the
        // process by its default action, before the server handles it.
        child.signal(sig);
        auto r = child.finish();
        EXPECT_EQ(r.exit_status, 0) << sig << ": " << r.err;
        // Read after finish(), when the process has ended and writes no more, and before home goes
        // out of scope at the end of this pass.
        std::ifstream log(home.file("logs/server.jsonl"));
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        auto stop = find_event(text, "SERVER_STOP");
        ASSERT_TRUE(stop) << sig << ": " << text;
        EXPECT_EQ((*stop)["msg"], "graceful");
        EXPECT_TRUE(find_event(text, "SERVER_START")) << sig;
    }
}

}  // namespace
}  // namespace mirantel
