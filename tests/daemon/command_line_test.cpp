/*
 * Checks how miranteld reads its arguments, at two levels. The CommandLine tests call
 * parse_command_line() directly and compare the options or the error text it returns; the
 * CommandLineProcess tests start the real binary and look at its exit status, standard output and
 * standard error. Most cases are rows of a table, so a new option or message usually means a new
 * row. The parser's error text has no "FATAL: " in front; that prefix shows up only in the output
 * of the process.
 */
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/command_line.h"
#include "daemon/usage.h"
#include "testkit/process_runner.h"
#include "testkit/temp_dir.h"

namespace mirantel::daemon {
namespace {

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SocketAddress{IpAddress::v4(a, b, c, d), port};
}

// Setting the last of the 16 bytes gives ::1, given that a new SocketAddress starts out as zeros.
// SocketAddressLiterals also uses it as a starting point for other IPv6 addresses.
SocketAddress v6_loopback(std::uint16_t port) {
    SocketAddress s;
    s.ip.family = AddressFamily::ipv6;
    s.ip.bytes[15] = 1;
    s.port = port;
    return s;
}

// expect gets default options and sets just the fields that args should change, so a row describes
// the difference from a start without arguments.
struct ValueCase {
    std::vector<std::string> args;
    std::function<void(CommandLineOptions&)> expect;
};

// What each accepted value turns into.
TEST(CommandLine, AcceptedValuesSetTheirFields) {
    // --port takes a plus sign and leading zeros, so "+80" and "0080" are both 80. When an option
    // is repeated the last value wins: 1 and then 2 gives 2. The argument after an option is its
    // value whatever it looks like, so --name --help sets a name. on, off, auto and the log words
    // ignore case; the log words are also trimmed, and "jsonl" and "Compact" are other spellings
    // of json and text.
    const std::vector<ValueCase> cases = {
        {{}, [](CommandLineOptions&) {}},
        {{"--port", "+80"}, [](CommandLineOptions& o) { o.port = 80; }},
        {{"--port", "0080"}, [](CommandLineOptions& o) { o.port = 80; }},
        {{"--port", "65535"}, [](CommandLineOptions& o) { o.port = 65535; }},
        {{"--port", "1", "--port", "2"}, [](CommandLineOptions& o) { o.port = 2; }},
        {{"--listen-udp", "0.0.0.0:0"}, [](CommandLineOptions& o) { o.listen_udp = v4(0, 0, 0, 0, 0); }},
        {{"--listen-udp", "[::1]:5000"}, [](CommandLineOptions& o) { o.listen_udp = v6_loopback(5000); }},
        {{"--listen-tcp", "OFF"}, [](CommandLineOptions& o) { o.listen_tcp = Off{}; }},
        {{"--listen-tcp", "off", "--listen-tcp", "10.0.0.1:7"}, [](CommandLineOptions& o) { o.listen_tcp = v4(10, 0, 0, 1, 7); }},
        {{"--health-bind", "Off"}, [](CommandLineOptions& o) { o.health_bind = Off{}; }},
        {{"--health-bind", "127.0.0.1:9"}, [](CommandLineOptions& o) { o.health_bind = v4(127, 0, 0, 1, 9); }},
        {{"--name", "--help"}, [](CommandLineOptions& o) { o.name = "--help"; }},
        {{"--name", ""}, [](CommandLineOptions& o) { o.name = ""; }},
        {{"--config", "--port"}, [](CommandLineOptions& o) { o.config_path = "--port"; }},
        {{"--home", "rel/dir"}, [](CommandLineOptions& o) { o.home = "rel/dir"; }},
        {{"--portable", "--no-log-file", "--print-firewall-cmd"},
         [](CommandLineOptions& o) { o.portable = o.no_log_file = o.print_firewall_cmd = true; }},
        {{"--advertise-lan", "ON"}, [](CommandLineOptions& o) { o.advertise_lan = AdvertiseMode::on; }},
        {{"--advertise-lan", "Auto"}, [](CommandLineOptions& o) { o.advertise_lan = AdvertiseMode::automatic; }},
        {{"--advertise-lan", "off"}, [](CommandLineOptions& o) { o.advertise_lan = AdvertiseMode::off; }},
        {{"--public-address", "radio.example.org:50000"},
         [](CommandLineOptions& o) { o.public_address = parse_link_host("radio.example.org:50000"); }},
        {{"--public-address", "203.0.113.7"}, [](CommandLineOptions& o) { o.public_address = parse_link_host("203.0.113.7"); }},
        {{"--log-format", " JSON "}, [](CommandLineOptions& o) { o.log_format = LogFormat::json; }},
        {{"--log-format", "jsonl"}, [](CommandLineOptions& o) { o.log_format = LogFormat::json; }},
        {{"--log-format", "json", "--log-format", "Compact"}, [](CommandLineOptions& o) { o.log_format = LogFormat::text; }},
        {{"--log-level", " Debug "}, [](CommandLineOptions& o) { o.log_level = LogLevel::debug; }},
        {{"--log-level", "trace"}, [](CommandLineOptions& o) { o.log_level = LogLevel::trace; }},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto parsed = parse_command_line(c.args);
        // The lines below read the parsed value, so a refused row has to end the test here.
        ASSERT_TRUE(parsed) << parsed.error().text;
        EXPECT_FALSE(parsed->help);
        // Starts from the defaults, so options that the row does not mention are expected to keep
        // theirs.
        CommandLineOptions expected;
        c.expect(expected);
        EXPECT_TRUE(parsed->options == expected);
    }
}

TEST(CommandLine, SocketAddressLiterals) {
    struct Case {
        std::string text;
        // nullopt marks a text that has to be refused.
        std::optional<SocketAddress> expected;
    };
    SocketAddress scoped = v6_loopback(80);
    // The braces replace the whole address and zero the bytes they do not list, including the
    // final 1 of v6_loopback(), so byte 15 is set again afterwards.
    scoped.ip.bytes = {0xfe, 0x80};
    scoped.ip.bytes[15] = 1;
    // A numeric zone such as %2 is kept beside the address in scope_id; a zone given by interface
    // name, as in %eth0, is refused below.
    scoped.scope_id = 2;
    SocketAddress mapped = v6_loopback(1);
    // Ten zero bytes, two of 0xff and then 1.2.3.4. The family stays IPv6: a mapped address is not
    // turned into an IPv4 one.
    mapped.ip.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
    // The port after the colon may have leading zeros, so 0080 is 80, but no plus sign, unlike
    // --port. A leading zero in the IPv4 part is refused, as are host names and an IPv4 address in
    // brackets. The last row passes its length, 7 + 1 + 3 = 11, because a plain literal would end
    // at the zero byte.
    const std::vector<Case> cases = {
        {"192.168.1.2:4433", v4(192, 168, 1, 2, 4433)},
        {"1.2.3.4:0080", v4(1, 2, 3, 4, 80)},
        {"[fe80::1%2]:80", scoped},
        {"[::ffff:1.2.3.4]:1", mapped},
        {"01.2.3.4:5", std::nullopt},
        {"1.2.3:5", std::nullopt},
        {"1.2.3.4:+80", std::nullopt},
        {"1.2.3.4:", std::nullopt},
        {"1.2.3.4: 80", std::nullopt},
        {"[::1]5000", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[1.2.3.4]:80", std::nullopt},
        {"[fe80::1%eth0]:80", std::nullopt},
        {"example.com:80", std::nullopt},
        {std::string("1.2.3.4\0:80", 11), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_command_line(std::vector<std::string>{"--listen-udp", c.text});
        // Stops on a mismatch, since the branches below read either the value or the error, and
        // only one of them exists.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(parsed->options.listen_udp, c.expected);
        } else {
            // The refused text is repeated unchanged, even with a zero byte inside.
            EXPECT_EQ(parsed.error().text, "invalid --listen-udp: " + c.text);
        }
    }
}

TEST(CommandLine, HelpStopsReadingAtOnce) {
    // What follows the help option is not read, so an unknown option or a --port without its value
    // does no harm there. What precedes it must be valid: the table below has --bogus before
    // --help, and that is an error.
    for (std::vector<std::string> args : {std::vector<std::string>{"-h", "--bogus"}, {"--port", "5", "--help", "--port"}}) {
        auto parsed = parse_command_line(args);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(parsed->help);
    }
}

// err is the complete standard error with its newline, so one additional log line would fail the
// row.
struct RunCase {
    std::vector<std::string> args;
    int status;
    std::string err;
};

// The real binary: exit status and the exact standard-error text.
TEST(CommandLineProcess, RefusalsAndTheirExactMessages) {
    // Most messages quote the value as typed: " 80" is not trimmed and leaves two spaces after the
    // colon. Log levels and formats are trimmed and put in lower case first, so " LOUD " is quoted
    // as "loud". Arguments are counted from 1 after the program name; --home and its path come
    // first, which makes "\xff" number 4. UDP port 0 is a valid value by itself and is refused in
    // the last row only because a firewall rule needs a fixed port.
    const std::vector<RunCase> cases = {
        {{"--config"}, 1, "FATAL: --config requires a path to config.json\n"},
        {{"--port"}, 1, "FATAL: --port requires a port number (1..=65535)\n"},
        {{"--port", "0"}, 1, "FATAL: invalid --port: 0 (expected 1..=65535)\n"},
        {{"--port", "-1"}, 1, "FATAL: invalid --port: -1 (expected 1..=65535)\n"},
        {{"--port", "65536"}, 1, "FATAL: invalid --port: 65536 (expected 1..=65535)\n"},
        {{"--port", ""}, 1, "FATAL: invalid --port:  (expected 1..=65535)\n"},
        {{"--port", " 80"}, 1, "FATAL: invalid --port:  80 (expected 1..=65535)\n"},
        {{"--port", "++80"}, 1, "FATAL: invalid --port: ++80 (expected 1..=65535)\n"},
        {{"--port", "99999999999999999999"}, 1, "FATAL: invalid --port: 99999999999999999999 (expected 1..=65535)\n"},
        {{"--listen-udp"}, 1, "FATAL: --listen-udp requires HOST:PORT\n"},
        {{"--listen-udp", "localhost:4433"}, 1, "FATAL: invalid --listen-udp: localhost:4433\n"},
        {{"--listen-udp", "0.0.0.0"}, 1, "FATAL: invalid --listen-udp: 0.0.0.0\n"},
        {{"--listen-udp", "::1:5000"}, 1, "FATAL: invalid --listen-udp: ::1:5000\n"},
        {{"--listen-udp", "1.2.3.4:65536"}, 1, "FATAL: invalid --listen-udp: 1.2.3.4:65536\n"},
        {{"--listen-tcp"}, 1, "FATAL: --listen-tcp requires HOST:PORT or off\n"},
        {{"--listen-tcp", "offf"}, 1, "FATAL: invalid --listen-tcp: offf\n"},
        {{"--health-bind"}, 1, "FATAL: --health-bind requires HOST:PORT or off\n"},
        {{"--health-bind", "[::1]"}, 1, "FATAL: invalid --health-bind: [::1]\n"},
        {{"--name"}, 1, "FATAL: --name requires a server name\n"},
        {{"--home"}, 1, "FATAL: --home requires a path\n"},
        {{"--advertise-lan"}, 1, "FATAL: --advertise-lan requires auto|on|off\n"},
        {{"--advertise-lan", " on"}, 1, "FATAL: invalid --advertise-lan:  on (use auto|on|off)\n"},
        {{"--advertise-lan", "Maybe"}, 1, "FATAL: invalid --advertise-lan: Maybe (use auto|on|off)\n"},
        {{"--public-address"}, 1, "FATAL: --public-address requires HOST[:PORT]\n"},
        {{"--public-address", "radio example"}, 1,
         "FATAL: invalid --public-address: radio example (expected HOST or HOST:PORT)\n"},
        {{"--log-level"}, 1, "FATAL: --log-level requires error|warn|info|debug|trace\n"},
        {{"--log-level", " LOUD "}, 1, "FATAL: invalid log level \"loud\" (expected error|warn|info|debug|trace)\n"},
        {{"--log-format"}, 1, "FATAL: --log-format requires text|json\n"},
        {{"--log-format", "xml"}, 1, "FATAL: invalid log format \"xml\" (expected text|json)\n"},
        {{"--log-format", " XML\t"}, 1, "FATAL: invalid log format \"xml\" (expected text|json)\n"},
        {{"--frobnicate"}, 1, "FATAL: unknown argument: --frobnicate (try --help)\n"},
        {{"-p", "80"}, 1, "FATAL: unknown argument: -p (try --help)\n"},
        {{"--port=80"}, 1, "FATAL: unknown argument: --port=80 (try --help)\n"},
        {{"--port", "0", "--help"}, 1, "FATAL: invalid --port: 0 (expected 1..=65535)\n"},
        {{"--bogus", "--help"}, 1, "FATAL: unknown argument: --bogus (try --help)\n"},
        {{"--name", "\xff"}, 1, "FATAL: argument 4 is not valid UTF-8 text\n"},
        {{"--listen-udp", "0.0.0.0:0", "--print-firewall-cmd"}, 1,
         "FATAL: cannot generate firewall rules for ephemeral UDP port 0\n"},
    };
    test::TempDir dir;
    test::RunOptions options;
    // A run that wrote to a relative path would do so inside the temporary folder.
    options.cwd = dir.path();
    for (const RunCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // --home first, so that a missing value at the end stays missing.
        std::vector<std::string> args{"--home", dir.file("home")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = test::run_miranteld(args, options);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // None of the refused runs may have created the home folder: bad arguments end the program
    // before it sets up its files.
    EXPECT_FALSE(std::filesystem::exists(dir.file("home")));
}

TEST(CommandLineProcess, HelpPrintsTheUsageTextExactly) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"--port", "80", "-h", "--bogus"}}) {
        auto r = test::run_miranteld(args);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, std::string(usage_text));
        // Comparing with usage_text alone would accept any edit of that text. The fixed size makes
        // such an edit fail here until the number is changed too.
        EXPECT_EQ(r.out.size(), 1383u);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLineProcess, NameThatLooksLikeHelpIsAName) {
    test::TempDir dir;
    // --print-firewall-cmd makes the program print its rules and exit, so the test has no running
    // server to stop.
    auto r = test::run_miranteld({"--name", "--help", "--home", dir.file("home"), "--print-firewall-cmd"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.find("Usage:"), std::string::npos);
    // The output starts with the firewall rules, which shows that --help was used up as the name
    // and the options after it were still read.
    EXPECT_EQ(r.out.rfind("# Windows PowerShell", 0), 0u);
}

}  // namespace
}  // namespace mirantel::daemon
