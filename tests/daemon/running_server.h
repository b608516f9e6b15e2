// tests/daemon/running_server.h -- the real miranteld on loopback for a test: started in its own
// temporary home with ephemeral ports, its JSON event lines readable as they come, stopped with
// SIGTERM at the end.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/socket.h"
#include "proto/crypto.h"
#include "tests/daemon/process_runner.h"
#include "tests/support/temp_dir.h"

namespace mirantel::test {

using nlohmann::json;

inline const IpAddress localhost = IpAddress::v4(127, 0, 0, 1);

// A TCP port nobody listens on right now (the health probe takes no port 0 back to us).
inline std::uint16_t free_tcp_port() {
    auto l = platform::TcpListener::open_bound(SocketAddress{localhost, 0});
    return l ? l->local_address()->port : 0;
}

inline std::optional<json> find_event(const std::string& err, const std::string& code) {
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        if (end == std::string::npos) break;
        std::string line = err.substr(at, end - at);
        at = end + 1;
        if (line.find("\"code\":\"" + code + "\"") == std::string::npos) continue;
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) return j;
    }
    return std::nullopt;
}

// One running server per test, in its own temporary home.
class RunningServer : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(const std::vector<std::string>& extra) {
        health_ = SocketAddress{localhost, free_tcp_port()};
        std::vector<std::string> args = {"--home", home_.path(), "--listen-udp", "127.0.0.1:0",
                                         "--listen-tcp", "127.0.0.1:0", "--health-bind", to_string(health_),
                                         "--advertise-lan", "off", "--log-format", "json",
                                         "--log-level", "debug", "--name", "Test Radio"};
        args.insert(args.end(), extra.begin(), extra.end());
        test::RunOptions options;
        options.deadline = server_deadline_;
        child_ = std::make_unique<test::Child>(args, options);
        ASSERT_TRUE(child_->started());
        auto online = wait_event("SERVER_START");
        ASSERT_TRUE(online) << child_->err_so_far();
        EXPECT_EQ((*online)["msg"], "online");
        udp_ = SocketAddress{localhost, static_cast<std::uint16_t>((*online)["a"].get<int>())};
        tcp_ = SocketAddress{localhost, static_cast<std::uint16_t>((*online)["b"].get<int>())};
        ASSERT_NE(udp_.port, 0);
        ASSERT_NE(tcp_.port, 0);
        server_public_ = read_server_public();
    }

    void TearDown() override {
        if (!child_) return;
        child_->signal(SIGTERM);
        auto r = child_->finish();
        EXPECT_EQ(r.exit_status, 0) << r.err;
    }

    // Reads standard error until the event appears (bounded by the child's deadline).
    std::optional<json> wait_event(const std::string& code, int max_ms = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
        for (;;) {
            if (auto e = find_event(child_->err_so_far(), code)) return e;
            if (std::chrono::steady_clock::now() > until || !child_->pump(100)) return std::nullopt;
        }
    }
    void pump_briefly() { child_->pump(50); }

    crypto::Key32 read_server_public() {
        std::ifstream f(home_.file("miranteld.key"), std::ios::binary);
        std::vector<std::uint8_t> key((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(key.size(), 64u);
        crypto::SecretKey x(std::span<const std::uint8_t>(key).subspan(32, 32));
        crypto::wipe(key);
        return crypto::x25519_public_key(x);
    }

    test::TempDir home_;
    // How long the server may run before it is killed (and the test fails); a test that runs
    // longer sets it before SetUp.
    std::chrono::milliseconds server_deadline_{20000};
    std::unique_ptr<test::Child> child_;
    SocketAddress udp_, tcp_, health_;
    crypto::Key32 server_public_{};
};

}  // namespace mirantel::test
