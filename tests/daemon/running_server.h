// tests/daemon/running_server.h -- the real miranteld on loopback for a test: started in its own
// temporary home with ephemeral ports, its JSON event lines readable as they come, stopped with
// SIGTERM at the end.
#pragma once

#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "proto/crypto.h"
#include "testkit/process_runner.h"
#include "testkit/server_output.h"
#include "testkit/temp_dir.h"

namespace mirantel::test {

// One running server per test, in its own temporary home.
class RunningServer : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(const std::vector<std::string>& extra) {
        // Every port is the system's choice (or, after a crash, the one the server had), read
        // back from the server itself: a port picked here and freed for the server could be
        // taken by anybody in between.
        std::vector<std::string> args = {"--home", home_.path(), "--listen-udp", listen_udp_,
                                         "--listen-tcp", listen_tcp_, "--health-bind", "127.0.0.1:0",
                                         "--advertise-lan", "off", "--log-format", "json",
                                         "--log-level", "debug", "--name", "Test Radio"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.begin(), program_args_.begin(), program_args_.end());
        test::RunOptions options;
        options.deadline = server_deadline_;
        options.env = env_;
        child_ = std::make_unique<test::Child>(args, options, program_);
        ASSERT_TRUE(child_->started());
        auto online = wait_event("SERVER_START");
        ASSERT_TRUE(online) << child_->err_so_far();
        EXPECT_EQ((*online)["msg"], "online");
        udp_ = SocketAddress{localhost, static_cast<std::uint16_t>((*online)["a"].get<int>())};
        tcp_ = SocketAddress{localhost, static_cast<std::uint16_t>((*online)["b"].get<int>())};
        ASSERT_NE(udp_.port, 0);
        ASSERT_NE(tcp_.port, 0);
        // The banner follows the start-up event.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (banner_health_port(child_->out_so_far()) == 0 && std::chrono::steady_clock::now() < until &&
               child_->pump(100)) {
        }
        health_ = SocketAddress{localhost, banner_health_port(child_->out_so_far())};
        ASSERT_NE(health_.port, 0) << child_->out_so_far();
        const std::optional<crypto::Key32> server_public = read_server_public(home_.file("miranteld.key"));
        ASSERT_TRUE(server_public) << "the key file holds no 64-byte key pair";
        server_public_ = *server_public;
    }

    // Kills the server without warning and starts it again from the same home on the same
    // ports, as a crash and a restart would.
    void crash_and_restart() {
        crash();
        restart();
    }
    // The two halves, for a test that lets the server stay down for a while.
    void crash() {
        child_->signal(SIGKILL);
        (void)child_->finish();
    }
    void restart() {
        listen_udp_ = to_string(udp_);
        listen_tcp_ = to_string(tcp_);
        start({});
    }

    void TearDown() override {
        if (!child_) return;
        child_->signal(stop_signal_);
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

    test::TempDir home_;
    // How long the server may run before it is killed (and the test fails); a test that runs
    // longer sets it before SetUp.
    std::chrono::milliseconds server_deadline_{20000};
    // The program that runs the server (a test may start it through another program, such as an
    // emulator, with the server's path among program_args_), its environment changes, and the
    // signal that stops it.
    std::string program_ = MIRANTELD_PATH;
    std::vector<std::string> program_args_;
    std::map<std::string, std::optional<std::string>> env_;
    int stop_signal_ = SIGTERM;
    std::unique_ptr<test::Child> child_;
    std::string listen_udp_ = "127.0.0.1:0", listen_tcp_ = "127.0.0.1:0";
    SocketAddress udp_, tcp_, health_;
    crypto::Key32 server_public_{};
};

}  // namespace mirantel::test
