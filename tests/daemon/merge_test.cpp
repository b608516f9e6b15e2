/*
 * Tests how file settings, command-line options and defaults are combined, and how the server name
 * is derived and validated. The merge cases start from an all-defaults result, change only what
 * the case should affect and compare field by field. Name lookups go through NameSources, which
 * the tests fill with fixed values so the real machine name plays no part. merge_options keeps a
 * configured name as written; finalize_server_name is the step that normalises or rejects it.
 */
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/merge.h"

namespace mirantel::daemon {
namespace {

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SocketAddress{IpAddress::v4(a, b, c, d), port};
}

// Only the family is set; the address bytes keep their default values.
IpAddress v6_any() {
    IpAddress ip;
    ip.family = AddressFamily::ipv6;
    return ip;
}

// The lambdas capture copies, so the result does not depend on the arguments staying alive. A
// variable missing from the map gives no value, while one set to an empty string gives an empty
// string, and the name rules treat these two differently.
NameSources fixed_names(std::map<std::string, std::string> env, std::optional<std::string> host = std::nullopt) {
    return NameSources{
        [env](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        },
        [host] { return host; },
    };
}

// The first two functions fill in the inputs of the merge, and the third edits the expected
// result, so a case states only its differences from the defaults.
struct MergeCase {
    const char* label;
    std::function<void(FileConfig&)> file;
    std::function<void(CommandLineOptions&)> command_line;
    std::function<void(MergedOptions&)> expected;   // applied to the all-defaults result
};

// The name comes from the computer name "box" that the merge test supplies. Fields not set here,
// such as the log settings, are expected to keep the defaults of MergedOptions itself.
MergedOptions defaults() {
    MergedOptions m;
    m.server.name = "box Radio";
    m.server.udp_addr = v4(0, 0, 0, 0, 4433);
    m.server.tcp_addr = v4(0, 0, 0, 0, 4433);
    m.server.health_addr = v4(127, 0, 0, 1, 4435);
    return m;
}

// For ports, --port beats udp_port and tcp_port, and these beat port. With port 1000, udp_port
// 6000 and tcp_port 7000 in the file, the result is 6000 and 7000; --port 5000 over the two
// specific keys gives 5000 for both. A tcp_port of 0 keeps TCP off even then, and only
// --listen-tcp turns it back on. The health port follows neither --port nor bind_ip.
TEST(Merge, CommandLineOverFileOverDefaults) {
    // Calling an empty std::function throws, so cases without input use functions that do nothing.
    auto none_f = [](FileConfig&) {};
    auto none_c = [](CommandLineOptions&) {};
    const std::vector<MergeCase> cases = {
        {"nothing given", none_f, none_c, [](MergedOptions&) {}},
        {"--port with TCP off in the file", [](FileConfig& f) { f.tcp_port = 0; },
         [](CommandLineOptions& c) { c.port = 5000; },
         [](MergedOptions& m) { m.server.udp_addr.port = 5000; m.server.tcp_addr.reset(); }},
        {"--port wins over both file keys", [](FileConfig& f) { f.udp_port = 6000; f.tcp_port = 7000; },
         [](CommandLineOptions& c) { c.port = 5000; },
         [](MergedOptions& m) { m.server.udp_addr.port = 5000; m.server.tcp_addr->port = 5000; }},
        {"file udp_port and tcp_port over port", [](FileConfig& f) { f.port = 1000; f.udp_port = 6000; f.tcp_port = 7000; }, none_c,
         [](MergedOptions& m) { m.server.udp_addr.port = 6000; m.server.tcp_addr->port = 7000; }},
        {"file port alone moves both", [](FileConfig& f) { f.port = 1000; }, none_c,
         [](MergedOptions& m) { m.server.udp_addr.port = 1000; m.server.tcp_addr->port = 1000; }},
        {"--port never moves the probe", [](FileConfig& f) { f.health_port = 9000; },
         [](CommandLineOptions& c) { c.port = 5000; },
         [](MergedOptions& m) { m.server.udp_addr.port = 5000; m.server.tcp_addr->port = 5000; m.server.health_addr->port = 9000; }},
        {"bind_ip applies to UDP and TCP, not to the probe", [](FileConfig& f) { f.bind_ip = IpAddress::v4(192, 168, 1, 2); },
         [](CommandLineOptions& c) { c.port = 5000; },
         [](MergedOptions& m) { m.server.udp_addr = v4(192, 168, 1, 2, 5000); m.server.tcp_addr = v4(192, 168, 1, 2, 5000); }},
        {"IPv6 bind_ip", [](FileConfig& f) { f.bind_ip = v6_any(); }, none_c,
         [](MergedOptions& m) { m.server.udp_addr = SocketAddress{v6_any(), 4433}; m.server.tcp_addr = SocketAddress{v6_any(), 4433}; }},
        {"--listen-udp replaces the whole address after --port", none_f,
         [](CommandLineOptions& c) { c.port = 5000; c.listen_udp = v4(1, 2, 3, 4, 9); },
         [](MergedOptions& m) { m.server.udp_addr = v4(1, 2, 3, 4, 9); m.server.tcp_addr->port = 5000; }},
        {"--listen-tcp OFF", none_f, [](CommandLineOptions& c) { c.listen_tcp = Off{}; },
         [](MergedOptions& m) { m.server.tcp_addr.reset(); }},
        {"--listen-tcp turns TCP on despite tcp_port 0", [](FileConfig& f) { f.tcp_port = 0; },
         [](CommandLineOptions& c) { c.listen_tcp = v4(10, 0, 0, 1, 443); },
         [](MergedOptions& m) { m.server.tcp_addr = v4(10, 0, 0, 1, 443); }},
        {"--health-bind off", none_f, [](CommandLineOptions& c) { c.health_bind = Off{}; },
         [](MergedOptions& m) { m.server.health_addr.reset(); }},
        {"health_port 0", [](FileConfig& f) { f.health_port = 0; }, none_c, [](MergedOptions& m) { m.server.health_addr.reset(); }},
        {"--health-bind decides over health_port 0", [](FileConfig& f) { f.health_port = 0; },
         [](CommandLineOptions& c) { c.health_bind = v4(127, 0, 0, 1, 0); },
         [](MergedOptions& m) { m.server.health_addr = v4(127, 0, 0, 1, 0); }},
        {"file name", [](FileConfig& f) { f.name = " Camp "; }, none_c, [](MergedOptions& m) { m.server.name = " Camp "; }},
        {"--name over the file name", [](FileConfig& f) { f.name = "Camp"; }, [](CommandLineOptions& c) { c.name = "Base"; },
         [](MergedOptions& m) { m.server.name = "Base"; }},
        {"advertise from the file", [](FileConfig& f) { f.advertise_lan = AdvertiseMode::on; }, none_c,
         [](MergedOptions& m) { m.server.advertise_lan = AdvertiseMode::on; }},
        {"advertise from the command line", [](FileConfig& f) { f.advertise_lan = AdvertiseMode::on; },
         [](CommandLineOptions& c) { c.advertise_lan = AdvertiseMode::off; },
         [](MergedOptions& m) { m.server.advertise_lan = AdvertiseMode::off; }},
        {"log settings from the file", [](FileConfig& f) { f.log_level = LogLevel::error; f.log_file = false; }, none_c,
         [](MergedOptions& m) { m.log_level = LogLevel::error; m.log_file = false; }},
        {"log settings from the command line", [](FileConfig& f) { f.log_level = LogLevel::error; },
         [](CommandLineOptions& c) { c.log_level = LogLevel::trace; c.no_log_file = true; c.log_format = LogFormat::json; },
         [](MergedOptions& m) { m.log_level = LogLevel::trace; m.log_file = false; m.log_format = LogFormat::json; }},
    };
    const NameSources names = fixed_names({{"COMPUTERNAME", "box"}});
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.label);
        FileConfig file;
        c.file(file);
        CommandLineOptions command_line;
        c.command_line(command_line);
        // A fresh default result per case keeps changes from leaking into the next one. It has TCP
        // and health addresses set, so the cases may change their ports through the optional.
        MergedOptions expected = defaults();
        c.expected(expected);
        MergedOptions got = merge_options(file, command_line, names);
        // The expected name may carry spaces, as in " Camp ", because the merge step does not
        // trim.
        EXPECT_EQ(got.server.name, expected.server.name);
        EXPECT_EQ(got.server.udp_addr, expected.server.udp_addr);
        // Optionals compare equal when both are empty or both hold equal addresses, so this also
        // checks that TCP is switched off.
        EXPECT_EQ(got.server.tcp_addr, expected.server.tcp_addr);
        EXPECT_EQ(got.server.health_addr, expected.server.health_addr);
        EXPECT_EQ(got.server.advertise_lan, expected.server.advertise_lan);
        EXPECT_EQ(got.log_level, expected.log_level);
        EXPECT_EQ(got.log_format, expected.log_format);
        EXPECT_EQ(got.log_file, expected.log_file);
        // Not settable by anything.
        EXPECT_EQ(got.server.max_clients, 10000u);
        EXPECT_EQ(got.server.max_rooms, 2000u);
        EXPECT_EQ(got.server.per_ip_limit, 32u);
        EXPECT_EQ(got.server.cookie_threshold, 256u);
        EXPECT_EQ(got.server.timestamp_floor, 0u);
        EXPECT_FALSE(got.server.always_cookie);
        EXPECT_FALSE(got.server.discovery_flag);
    }
}

TEST(Merge, DefaultNameIsOnlyLookedUpWhenNeeded) {
    int lookups = 0;
    // Both sources count their calls through a captured reference, so one lookup of either kind is
    // enough to fail the test.
    NameSources counting{[&](const char*) -> std::optional<std::string> { ++lookups; return "x"; },
                         [&]() -> std::optional<std::string> { ++lookups; return "y"; }};
    CommandLineOptions command_line;
    command_line.name = "Base";
    EXPECT_EQ(merge_options(FileConfig{}, command_line, counting).server.name, "Base");
    EXPECT_EQ(lookups, 0);
}

// env holds the variables that are set, and host is the platform's name, where no value means that
// it is unknown.
struct NameCase {
    const char* label;
    std::map<std::string, std::string> env;
    std::optional<std::string> host;
    std::string expected;
};

// COMPUTERNAME is asked first, then HOSTNAME, then the platform. An unset or non-UTF-8 variable
// passes to the next source, but a blank one ends the search with the fallback name. Spaces and
// controls are dropped, inside the name too. Eighteen letters plus the six characters of " Radio"
// make 24, the name limit. Nine 3-byte characters are 27 bytes; a cut at 25 falls inside the
// ninth, so eight remain.
TEST(DefaultServerName, FromTheComputerName) {
    const std::vector<NameCase> cases = {
        {"spaces around and inside", {{"COMPUTERNAME", "  DESK TOP-01  "}}, std::nullopt, "DESKTOP-01 Radio"},
        {"30 letters cut to 18", {{"COMPUTERNAME", "abcdefghijklmnopqrstuvwxyzABCD"}}, std::nullopt, "abcdefghijklmnopqr Radio"},
        {"HOSTNAME when COMPUTERNAME is unset", {{"HOSTNAME", "box"}}, "ignored", "box Radio"},
        {"COMPUTERNAME not UTF-8", {{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", "box"}}, std::nullopt, "box Radio"},
        {"the platform name last", {}, "node7", "node7 Radio"},
        {"nothing at all", {}, std::nullopt, "Walkie-Talkie"},
        {"blank COMPUTERNAME does not fall through", {{"COMPUTERNAME", "   "}, {"HOSTNAME", "box"}}, std::nullopt, "Walkie-Talkie"},
        {"empty COMPUTERNAME does not fall through", {{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}}, std::nullopt, "Walkie-Talkie"},
        {"controls and Unicode spaces dropped", {{"COMPUTERNAME", "a\tb\x01" "c\xC2\xA0" "d\xE3\x80\x80" "e"}}, std::nullopt, "abcde Radio"},
        {"only controls", {{"COMPUTERNAME", "\x01\x02"}}, std::nullopt, "Walkie-Talkie"},
        {"25-byte cut before a 3-byte character",
         {{"COMPUTERNAME", "\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5"}},
         std::nullopt, "\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5 Radio"},
        {"a forbidden character fails the name rule", {{"COMPUTERNAME", "a\xE2\x80\x8B" "b"}}, std::nullopt, "Walkie-Talkie"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(default_server_name(fixed_names(c.env, c.host)), c.expected);
    }
}

TEST(FinalizeServerName, NormalisesOrNamesTheError) {
    ServerOptions options;
    // The input has an ideographic space followed by a plain one. Together they become a single
    // space, and the outer spaces disappear.
    options.name = "  Base\xE3\x80\x80 Camp  ";
    ASSERT_TRUE(finalize_server_name(options));
    EXPECT_EQ(options.name, "Base Camp");

    // The texts have no "FATAL: " prefix or newline; those appear only in the output of the whole
    // process. The second name has 28 characters, over the limit of 24.
    struct Case {
        std::string name;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"   ", "invalid server name: InvalidName(\"name must not be empty\")"},
        {"--help-and-twenty-more-chars", "invalid server name: InvalidName(\"name exceeds 24 characters\")"},
        {"a\tb", "invalid server name: InvalidName(\"name contains forbidden control, zero-width, or bidi characters\")"},
    };
    for (const Case& c : cases) {
        // The same options object is reused, so each case overwrites the name left by the one
        // before.
        options.name = c.name;
        auto status = finalize_server_name(options);
        // Must stop the test on failure, because the error is read on the next line and exists
        // only when the call failed.
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text, c.error);
    }
}

}  // namespace
}  // namespace mirantel::daemon
