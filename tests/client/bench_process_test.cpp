// mirantel bench through the real binaries on loopback: every frame arrives in time without
// loss, and at least 99 % within 240 ms when every client loses a tenth of its datagrams; over
// the TLS fallback every frame arrives in time, and simulated loss is refused there.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/mirantel_runner.h"

namespace mirantel::test {
namespace {

class BenchProcessTest : public ClientAgainstServer {
protected:
    nlohmann::json bench(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"bench", "--listeners", "4", "--seconds", "5", "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = mirantel(args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        return j;
    }
};

TEST_F(BenchProcessTest, EveryFrameInTimeWithoutLossAndNinetyNinePercentWithATenth) {
    pair();
    auto clean = bench({});
    ASSERT_TRUE(clean.is_object());
    EXPECT_EQ(clean["frames_sent"], 250);
    EXPECT_EQ(clean["expected"], 1000);
    EXPECT_EQ(clean["delivered_within_240ms"], 1000) << clean.dump();
    EXPECT_EQ(clean["datagrams_dropped"], 0);
    EXPECT_EQ(clean["transport"], "udp");

    auto lossy = bench({"--loss", "10"});
    ASSERT_TRUE(lossy.is_object());
    EXPECT_GT(lossy["datagrams_dropped"].get<int>(), 0);
    const double on_time = lossy["delivered_within_240ms"].get<double>() / lossy["expected"].get<double>();
    EXPECT_GE(on_time, 0.99) << lossy.dump();
}

TEST_F(BenchProcessTest, OverTlsEveryFrameInTimeAndLossIsRefused) {
    pair();
    auto tls = bench({"--tls", "--listeners", "3", "--seconds", "3"});
    ASSERT_TRUE(tls.is_object());
    EXPECT_EQ(tls["transport"], "tls");
    EXPECT_EQ(tls["frames_sent"], 150);
    EXPECT_EQ(tls["expected"], 450);
    EXPECT_EQ(tls["delivered_within_240ms"], 450) << tls.dump();

    for (const char* option : {"--loss", "--burst"}) {
        auto r = mirantel({"bench", "--tls", option, "5"});
        EXPECT_EQ(r.exit_status, 1) << option;
        EXPECT_NE(r.err.find("UDP only"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
}  // namespace mirantel::test
