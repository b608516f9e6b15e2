// tests/client/mirantel_runner.h -- the real mirantel binary against the real miranteld: the
// server of RunningServer, its banner's pairing link, and client runs each with its own config
// folder (one client identity per folder).
#pragma once

#include <string>
#include <vector>

#include "tests/daemon/running_server.h"

namespace mirantel::test {

class ClientAgainstServer : public RunningServer {
protected:
    // Several client runs in a row, slower still under the sanitizers.
    ClientAgainstServer() { server_deadline_ = std::chrono::milliseconds(120000); }

    // The link the banner printed (empty when it did not appear in time).
    std::string banner_link() {
        const std::string marker = "  Link: ";
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::string& out = child_->out_so_far();
            if (auto at = out.find(marker); at != std::string::npos) {
                auto end = out.find('\n', at);
                if (end != std::string::npos) return out.substr(at + marker.size(), end - at - marker.size());
            }
            if (std::chrono::steady_clock::now() > until || !child_->pump(100)) return {};
        }
    }

    RunOptions client_options(const std::string& config_name, int deadline_ms = 30000) const {
        RunOptions o;
        o.env["XDG_CONFIG_HOME"] = home_.path() + "/" + config_name;
        o.deadline = std::chrono::milliseconds(deadline_ms);
        return o;
    }

    RunResult mirantel(const std::vector<std::string>& args, const std::string& config_name = "client") {
        Child c(args, client_options(config_name), MIRANTEL_PATH);
        if (!c.started()) return {};
        return c.finish();
    }

    // Pairs the client of `config_name` with this server.
    void pair(const std::string& config_name = "client") {
        const std::string link = banner_link();
        ASSERT_FALSE(link.empty()) << child_->out_so_far();
        auto r = mirantel({"pair", link}, config_name);
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
};

}  // namespace mirantel::test
