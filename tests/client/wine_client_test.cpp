// The Windows build of mirantel (MIRANTEL_WINDOWS_CLIENT, built by tools/windows.sh) run under
// Wine against this machine's own miranteld on loopback: pairing from the banner's link, ping over
// UDP and over the TLS fallback, and a short bench whose listeners hear every frame in time. Wine
// runs in the prefix of WINEPREFIX, whose user profile holds the client's settings folder (Wine
// sets APPDATA itself): each test pairs its server under a name of its own, with --replace.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/mirantel_runner.h"

namespace mirantel::test {
namespace {

const std::string wine = MIRANTEL_WINE_PATH;
const std::string windows_client = MIRANTEL_WINDOWS_CLIENT;

class WineClient : public ClientAgainstServer {
protected:
    RunResult windows_mirantel(std::vector<std::string> args, int deadline_ms = 60000) {
        RunOptions o;
        o.env["WINEDEBUG"] = "-all";
        o.deadline = std::chrono::milliseconds(deadline_ms);
        args.insert(args.begin(), windows_client);
        Child c(args, o, wine);
        if (!c.started()) return {};
        return c.finish();
    }

    void windows_pair(const std::string& name) {
        const std::string link = banner_link();
        ASSERT_FALSE(link.empty()) << child_->out_so_far();
        auto r = windows_mirantel({"pair", link, "--name", name, "--replace"});
        ASSERT_EQ(r.exit_status, 0) << r.err << r.out;
    }
};

TEST_F(WineClient, PairsAndPingsOverUdpAndTls) {
    windows_pair("wine-ping");
    auto listed = windows_mirantel({"servers"});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find("udp " + to_string(udp_)), std::string::npos) << listed.out;
    for (const bool tls : {false, true}) {
        std::vector<std::string> args = {"ping", "wine-ping", "--count", "5", "--interval", "20"};
        if (tls) args.push_back("--tls");
        auto r = windows_mirantel(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.out.find(tls ? "via tls " + to_string(tcp_) : "via udp " + to_string(udp_)), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("5 keepalives, 5 answered, 0 lost (0.0 %)"), std::string::npos) << r.out;
    }
    auto ok = wait_event("HS_OK");
    ASSERT_TRUE(ok);
}

TEST_F(WineClient, BenchListenersHearEveryFrameInTime) {
    windows_pair("wine-bench");
    auto r = windows_mirantel({"bench", "--server", "wine-bench", "--listeners", "3", "--seconds", "3", "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["frames_sent"], 150);
    EXPECT_EQ(j["delivered_within_240ms"], j["expected"]) << j.dump();
}

}  // namespace
}  // namespace mirantel::test
