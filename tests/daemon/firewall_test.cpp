#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/firewall.h"
#include "testkit/process_runner.h"
#include "testkit/temp_dir.h"

namespace mirantel::daemon {
namespace {

namespace fs = std::filesystem;

// The last part gets a newline too, so the expected text ends with one, as the printed output
// must.
std::string lines(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) out += p + "\n";
    return out;
}

const std::string powershell = "# Windows PowerShell (Run as Administrator):";
// The leading newline produces the blank line between the PowerShell rules and the ufw rules.
const std::string linux_header = "\n# Linux (ufw):";

// PowerShell takes all UDP ports in one rule as a comma list without spaces, such as
// 4433,4434,5353, while the ufw line repeats the command for each port.
std::string ps_udp(const std::string& ports) {
    return "New-NetFirewallRule -DisplayName 'MIRANTEL UDP' -Direction Inbound -Protocol UDP -LocalPort " + ports + " -Action Allow";
}
std::string ps_tcp(const std::string& port) {
    return "New-NetFirewallRule -DisplayName 'MIRANTEL TCP TLS' -Direction Inbound -Protocol TCP -LocalPort " + port + " -Action Allow";
}

struct FirewallCase {
    const char* label;
    std::vector<std::string> args;
    std::string config;   // written to <home>/config.json when not empty
    std::string out;
};

// Ports 4434 and 5353 appear only while LAN advertising is on. With --port 5000 the UDP list
// becomes 5000,4434,5353 and TCP follows to 5000; with advertising off only the main UDP port is
// left.
TEST(FirewallProcess, PrintsTheRulesForTheMergedPorts) {
    const std::vector<FirewallCase> cases = {
        {"fresh machine", {}, "",
         lines({powershell, ps_udp("4433,4434,5353"), ps_tcp("4433"), linux_header,
                "sudo ufw allow 4433/udp && sudo ufw allow 4434/udp && sudo ufw allow 5353/udp", "sudo ufw allow 4433/tcp"})},
        {"no advertising, no TCP", {"--advertise-lan", "off", "--listen-tcp", "off"}, "",
         lines({powershell, ps_udp("4433"), linux_header, "sudo ufw allow 4433/udp"})},
        {"--port moves UDP and TCP", {"--port", "5000"}, "",
         lines({powershell, ps_udp("5000,4434,5353"), ps_tcp("5000"), linux_header,
                "sudo ufw allow 5000/udp && sudo ufw allow 4434/udp && sudo ufw allow 5353/udp", "sudo ufw allow 5000/tcp"})},
        {"file ports and advertising", {}, "{\"udp_port\": 6000, \"tcp_port\": 0, \"advertise_lan\": \"OFF\"}",
         lines({powershell, ps_udp("6000"), linux_header, "sudo ufw allow 6000/udp"})},
        {"TCP on port 0 has no rule", {"--listen-tcp", "0.0.0.0:0", "--advertise-lan", "on"}, "",
         lines({powershell, ps_udp("4433,4434,5353"), linux_header,
                "sudo ufw allow 4433/udp && sudo ufw allow 4434/udp && sudo ufw allow 5353/udp"})},
        {"the name is not checked here", {"--name", "   ", "--advertise-lan", "off", "--listen-tcp", "[::1]:7"}, "",
         lines({powershell, ps_udp("4433"), ps_tcp("7"), linux_header, "sudo ufw allow 4433/udp", "sudo ufw allow 7/tcp"})},
    };
    for (const FirewallCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        const std::string home = dir.file("home");
        // Written only for cases with a config, because the write also brings the home directory
        // into being and the other cases require that it stays absent.
        if (!c.config.empty()) dir.write("home/config.json", c.config);
        std::vector<std::string> args{"--print-firewall-cmd", "--home", home};
        args.insert(args.end(), c.args.begin(), c.args.end());
        test::RunOptions options;
        options.cwd = dir.path();
        auto r = test::run_miranteld(args, options);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        // Compares the whole output, so an extra rule, a changed order or a lost final newline
        // fails the case.
        EXPECT_EQ(r.out, c.out);
        // Nothing is created: no home, no config.json, no key, no logs.
        if (c.config.empty()) {
            EXPECT_FALSE(fs::exists(home));
        } else {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"config.json"});
        }
    }
}

// The file sets only health_port, so TCP keeps its default 4433 and the two collide. Print mode
// has to run the same validation and give the same message.
TEST(FirewallProcess, InvalidConfigFailsExactlyLikeANormalStart) {
    test::TempDir dir;
    const std::string home = dir.file("home");
    dir.write("home/config.json", "{\"health_port\": 4433}");
    test::RunOptions options;
    options.cwd = dir.path();
    auto firewall = test::run_miranteld({"--print-firewall-cmd", "--home", home}, options);
    // TCP stays enabled in this run, since the conflict under test needs it.
    auto normal = test::run_miranteld({"--home", home, "--advertise-lan", "off"}, options);
    const std::string expected =
        "FATAL: invalid config " + home + "/config.json: health_port (4433) conflicts with TCP server port (4433)\n";
    EXPECT_EQ(firewall.exit_status, 1);
    EXPECT_EQ(firewall.err, expected);
    EXPECT_EQ(firewall.out, "");
    EXPECT_EQ(normal.exit_status, 1);
    EXPECT_EQ(normal.err, expected);
    EXPECT_FALSE(fs::exists(home + "/miranteld.key"));
}

TEST(FirewallProcess, ExplicitConfigMustExist) {
    test::TempDir dir;
    auto r = test::run_miranteld({"--print-firewall-cmd", "--home", dir.file("home"), "--config", dir.file("none.json")});
    EXPECT_EQ(r.exit_status, 1);
    // A position of 0 from rfind means the text starts with this prefix. The reason after the
    // colon is left out of the comparison.
    EXPECT_EQ(r.err.rfind("FATAL: failed to read config " + dir.file("none.json") + ": ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("home")));
    EXPECT_FALSE(fs::exists(dir.file("none.json")));
}

// With advertising off and no TCP address, the first result is the reference; a default address
// must then give identical text.
TEST(FirewallCommands, TcpPortZeroAndAbsentBothOmitTheTcpLines) {
    ServerOptions options;
    options.udp_addr.port = 9;
    options.advertise_lan = AdvertiseMode::off;
    const std::string without_tcp = firewall_commands(options);
    options.tcp_addr = SocketAddress{};
    EXPECT_EQ(firewall_commands(options), without_tcp);
    // Both spellings are searched because ufw lines use lower case and PowerShell lines upper
    // case.
    EXPECT_EQ(without_tcp.find("tcp"), std::string::npos);
    EXPECT_EQ(without_tcp.find("TCP"), std::string::npos);
}

}  // namespace
}  // namespace mirantel::daemon
