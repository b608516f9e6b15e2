// The real server with LAN discovery on, inside the private namespaces of
// tests/support/netlab.h: a standard DNS-SD browser on the client side finds it, a beacon query
// gets a reply signed with the key in the key file, and the banner names what is announced.
#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/socket.h"
#include "proto/crypto.h"
#include "server/beacon.h"
#include "server/identity.h"
#include "testkit/process_runner.h"
#include "tests/support/crypto_env.h"
#include "tests/support/netlab.h"
#include "testkit/temp_dir.h"

namespace mirantel {
namespace {

// Browses for the service with python3-zeroconf and prints what it resolved as one JSON line.
constexpr const char* browse_script = R"PY(
import json, time
from zeroconf import Zeroconf, ServiceBrowser, ServiceListener, IPVersion
class Found(ServiceListener):
    def __init__(self): self.names = []
    def add_service(self, zc, kind, name): self.names.append(name)
    def update_service(self, zc, kind, name): pass
    def remove_service(self, zc, kind, name): pass
zc = Zeroconf(ip_version=IPVersion.V4Only)
found = Found()
browser = ServiceBrowser(zc, "_mirantel._udp.local.", found)
deadline = time.time() + 10
while not found.names and time.time() < deadline:
    time.sleep(0.05)
out = {"names": found.names}
if found.names:
    info = zc.get_service_info("_mirantel._udp.local.", found.names[0], timeout=5000)
    if info:
        out["server"] = info.server
        out["port"] = info.port
        out["addresses"] = sorted(info.parsed_addresses())
        out["txt"] = {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()}
print(json.dumps(out), flush=True)
zc.close()
)PY";

// Splits the key file's content: the first 32 bytes are the Ed25519 seed, the rest the X25519
// private key. Content shorter than 32 bytes makes the second substr throw std::out_of_range.
ServerIdentity read_identity(const std::string& key) {
    ServerIdentity id;
    id.ed25519_seed.assign(crypto::as_bytes(std::string_view(key).substr(0, 32)));
    id.x25519_private.assign(crypto::as_bytes(std::string_view(key).substr(32)));
    return id;
}

// Formats the first four key bytes as eight lowercase hex digits, so 0a ff 00 1c becomes
// "0aff001c"; the ninth char of the buffer is the terminator. The announced instance and host
// names are both built from it.
std::string hex4(const crypto::Key32& k) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", k[0], k[1], k[2], k[3]);
    return buf;
}

class DiscoveryProcess : public ::testing::Test {
protected:
    void SetUp() override { MIRANTEL_REQUIRE_NETLAB(); }
};

TEST_F(DiscoveryProcess, BrowserFindsTheServerAndABeaconQueryGetsASignedReply) {
    test::TempDir dir;
    const std::string home = dir.file("home");
    // The port is fixed because the browse result, the TXT record and the banner link are all
    // compared with 4433. The name is nine bytes long, which the reply size and signature offset
    // below count on.
    test::Child server({"--home", home, "--listen-udp", "0.0.0.0:4433", "--listen-tcp", "0.0.0.0:4433", "--health-bind",
                        "off", "--no-log-file", "--name", "Lab Radio"},
                       {});
    // The home is new and the server writes the key file itself, so the file can be read only once
    // start-up is reported.
    ASSERT_TRUE(server.wait_for_err("SERVER_START")) << server.err_so_far();
    const ServerIdentity id = read_identity(dir.read("home/miranteld.key"));
    // Both public keys are derived from the file on disk, so the checks below tie what the network
    // sees to that file.
    const crypto::Key32 ed = id.ed25519_public(), x = id.x25519_public();

    // A standard DNS-SD browser on the client side.
    test::RunOptions browse_options;
    // The script may browse for 10 s and then resolve for 5 s; 30 s leaves room for starting
    // Python.
    browse_options.deadline = std::chrono::milliseconds(30000);
    // nsenter starts Python inside the client's network namespace, so its queries have to cross
    // the lab's links to reach the server.
    test::Child browser({"--net=" + test::netlab().client_ns_path(), "/usr/bin/python3", "-c", browse_script},
                        browse_options, "/usr/bin/nsenter");
    const test::RunResult browsed = browser.finish();
    ASSERT_EQ(browsed.exit_status, 0) << browsed.err;
    // With exceptions turned off, bad output yields a discarded value, and the next assertion can
    // print what the script wrote.
    const auto found = nlohmann::json::parse(browsed.out, nullptr, false);
    ASSERT_FALSE(found.is_discarded()) << browsed.out;
    const std::string instance = "mirantel-" + hex4(ed) + "._mirantel._udp.local.";
    // Comparing the whole array rejects a second instance or a repeated name as well as an empty
    // result.
    ASSERT_EQ(found["names"], nlohmann::json::array({instance})) << browsed.out;
    EXPECT_EQ(found["server"], "mr-" + hex4(ed) + ".local.");
    EXPECT_EQ(found["port"], 4433);
    const auto addresses = found["addresses"].get<std::vector<std::string>>();
    ASSERT_FALSE(addresses.empty());
    // One address is enough, but each one reported must belong to one of the two LAN links.
    for (const std::string& a : addresses) EXPECT_TRUE(a == "10.77.1.1" || a == "192.168.77.1") << a;
    // Whole-object equality means an extra TXT key fails too. pk carries the X25519 key and ed the
    // Ed25519 key.
    EXPECT_EQ(found["txt"], (nlohmann::json{{"v", "1"},
                                            {"pk", crypto::base64url_encode(x)},
                                            {"ed", crypto::base64url_encode(ed)},
                                            {"name", "Lab Radio"},
                                            {"tcp", "4433"}}));

    // A beacon query from the client side; the reply verifies with the key file's Ed25519 key.
    platform::UdpSocket client;
    // A socket stays in the network namespace it was created in, so it is opened inside the
    // client's and can then be used from out here. The ASSERT_TRUE leaves only the lambda, not the
    // test.
    test::netlab().in_client([&] {
        auto s = platform::UdpSocket::open_bound(SocketAddress{IpAddress::v4(192, 168, 77, 2), 0});
        ASSERT_TRUE(s);
        client = std::move(*s);
    });
    // The query is 192 bytes: the magic "MRD1", the kind in byte 4, and zeros for the rest.
    std::vector<std::uint8_t> q(192, 0);
    q[0] = 'M', q[1] = 'R', q[2] = 'D', q[3] = '1', q[4] = 1;
    std::vector<std::uint8_t> reply(512);
    SocketAddress from;
    platform::IoResult got{platform::IoStatus::would_block};
    // UDP may lose a datagram, so the query is sent up to ten times, with one wait after each.
    // Starting from would_block makes the first pass run.
    for (int i = 0; i < 10 && got.status != platform::IoStatus::ok; ++i) {
        ASSERT_EQ(client.send_to(q, SocketAddress{IpAddress::v4(192, 168, 77, 1), beacon_port}).status,
                  platform::IoStatus::ok);
        got = client.receive_wait(reply, from, 500'000);
    }
    ASSERT_EQ(got.status, platform::IoStatus::ok);
    // Cut the 512-byte buffer to what arrived, since the size check and the signature check both
    // work on the exact message.
    reply.resize(got.bytes);
    // 147 bytes plus the nine of "Lab Radio", 156 in all.
    ASSERT_EQ(reply.size(), 147u + 9);
    EXPECT_EQ(reply[4], beacon_kind_reply);
    EXPECT_EQ(reply[5], 0x03);
    // The X25519 public key takes up bytes 18 to 49.
    EXPECT_TRUE(std::equal(x.begin(), x.end(), reply.begin() + 18));
    // The signature starts after the name, at 83 + 9 = 92, and runs to the end: 156 - 92 = 64
    // bytes, the length of an Ed25519 signature. It is verified with the key from the file, not
    // one taken from the reply.
    EXPECT_TRUE(crypto::ed25519_verify(ed, std::span(reply).subspan(83 + 9), beacon_signed_message(reply)));

    server.signal(SIGTERM);
    const test::RunResult r = server.finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The blank line closing the expected text makes the list exact: a third address after these
    // two would break the match.
    EXPECT_NE(r.out.find("  LAN Discovery: ACTIVE (mDNS :5353 + Signed Beacon :4434)\n"
                         "    - 10.77.1.1 (lan0)\n"
                         "    - 192.168.77.1 (lan1)\n\n"),
              std::string::npos)
        << r.out;
    // The link uses the first listed address for both transports. The match stops at "sp=", so the
    // value after it is not checked.
    EXPECT_NE(r.out.find("  Link: mirantel://server?s=10.77.1.1:4433&t=10.77.1.1:4433&sp="), std::string::npos) << r.out;
}

}  // namespace
}  // namespace mirantel
