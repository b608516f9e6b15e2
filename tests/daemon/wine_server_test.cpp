// The Windows build of miranteld (MIRANTEL_WINDOWS_SERVER, built by tools/windows.sh) run under
// Wine on loopback, with this machine's own protocol and TLS clients: the data home under
// LOCALAPPDATA, the key file and the log file, a UDP and a TLS session, and a clean stop on the
// console's Ctrl+C event. Wine runs in the prefix of WINEPREFIX (tools/windows.sh sets a private one).
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/process_runner.h"
#include "tests/daemon/running_server.h"
#include "tests/server/tcp_tls_client.h"
#include "testkit/temp_dir.h"
#include "testkit/udp_client.h"

namespace mirantel {
namespace {

using test::find_event;

const std::string wine = MIRANTEL_WINE_PATH;
const std::string windows_server = MIRANTEL_WINDOWS_SERVER;

class WineServer : public test::RunningServer {
protected:
    WineServer() {
        program_ = wine;
        program_args_ = {windows_server};
        // Wine starts slowly the first time a prefix is used.
        server_deadline_ = std::chrono::milliseconds(60000);
        env_["WINEDEBUG"] = "-all";
        // A Ctrl+C in the console: the console control handler's stop.
        stop_signal_ = SIGINT;
    }

    void TearDown() override {
        test::RunningServer::TearDown();
        auto stop = find_event(child_->err_so_far(), "SERVER_STOP");
        // Wine's report of a crash goes to standard output.
        const std::string& out = child_->out_so_far();
        const std::size_t crash = out.find("Unhandled exception");
        ASSERT_TRUE(stop) << (crash == std::string::npos ? child_->err_so_far() : out.substr(crash, 4000));
        EXPECT_EQ((*stop)["msg"], "graceful");
    }
};

TEST_F(WineServer, UdpHandshakeAndKeepalive) {
    test::UdpClient c(udp_, server_public_);
    ASSERT_TRUE(c.handshake());
    EXPECT_TRUE(c.keepalive_round_trip());
    auto ok = wait_event("HS_OK");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["msg"], "udp_rlc");
}

TEST_F(WineServer, TlsHandshakeAndKeepalive) {
    test::TlsClient tls(tcp_);
    ClientHandshake hs(test::random_key(), server_public_);
    auto session = test::tcp_handshake(tls, hs);
    ASSERT_TRUE(session);
    EXPECT_TRUE(test::tcp_keepalive_round_trip(tls, *session));
    EXPECT_EQ(SSL_version(tls.ssl()), TLS1_3_VERSION);
    auto ok = wait_event("HS_OK");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["msg"], "tcp_tls");
}

// The Unix path of a path on Wine's drive C: (the prefix's drive_c folder).
std::string unix_path_of(const std::string& windows) {
    const char* prefix = std::getenv("WINEPREFIX");
    const char* home = std::getenv("HOME");
    std::string root = prefix != nullptr ? prefix : std::string(home != nullptr ? home : "") + "/.wine";
    std::string out = root + "/drive_c/" + windows.substr(3);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

// Without --home the home is LOCALAPPDATA\miranteld (Wine sets LOCALAPPDATA to its user
// profile): the banner names it, the key file and the rolling log file appear in it.
TEST(WineServerHome, BannerKeyFileAndLogFileUnderLocalAppData) {
    test::RunOptions options;
    options.deadline = std::chrono::milliseconds(60000);
    options.env["WINEDEBUG"] = "-all";
    options.env["MIRANTEL_HOME"] = std::nullopt;
    test::Child child({windows_server, "--listen-udp", "127.0.0.1:0", "--listen-tcp", "127.0.0.1:0",
                       "--health-bind", "off", "--advertise-lan", "off", "--name", "Test Radio"},
                      options, wine);
    ASSERT_TRUE(child.started());
    const std::string label = "Key Home    : ", suffix = "\\AppData\\Local\\miranteld (per-user)";
    while (child.out_so_far().find(suffix) == std::string::npos) {
        ASSERT_TRUE(child.pump(100)) << child.out_so_far() << child.err_so_far();
    }
    const std::string& out = child.out_so_far();
    const std::size_t from = out.find(label) + label.size();
    const std::string home = out.substr(from, out.find(" (per-user)", from) - from);
    ASSERT_EQ(home.substr(1, 2), ":\\") << home;
    const std::string unix_home = unix_path_of(home);
    EXPECT_EQ(std::filesystem::file_size(unix_home + "/miranteld.key"), 64u) << unix_home;
    child.signal(SIGINT);
    auto r = child.finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::ifstream log(unix_home + "/logs/server.jsonl");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"code\":\"SERVER_STOP\""), std::string::npos) << text;
    std::error_code ec;
    std::filesystem::remove_all(unix_home, ec);
}

}  // namespace
}  // namespace mirantel
