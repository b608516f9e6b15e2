/*
 * Turns the argument list into CommandLineOptions by looking up each option in a table. An entry
 * holds either a rule that takes a value or a rule for a bare flag, and the parser decides from
 * that whether to consume a second token. Value rules write into the options and return nullopt,
 * or return the message to show, which the parser wraps as an error. Parsing runs left to right
 * and stops at the first error or at a help request. Adding an option therefore means adding a
 * table entry, not touching the loop.
 */
#include "daemon/command_line.h"

#include <functional>
#include <string_view>
#include <vector>

#include "platform/ip_literal.h"
#include "proto/diag.h"
#include "proto/names_text.h"

namespace mirantel::daemon {
namespace {

// Applies an option's value; returns the bad-value message, or nullopt when accepted.
using ValueRule = std::function<std::optional<std::string>(CommandLineOptions&, const std::string&)>;
// Applies a flag that takes no value.
using FlagRule = std::function<void(CommandLineOptions&)>;

// Exactly one of the two rules is set. An entry with a value_rule also needs missing_value,
// because the parser builds an error from that pointer when the value is absent.
struct Option {
    std::string_view name;
    const char* missing_value;   // nullptr for flags
    ValueRule value_rule;
    FlagRule flag_rule;
};

// Folds only A-Z, so the result does not depend on the locale and bytes of multi-byte UTF-8
// characters must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Decimal digits with one optional leading '+'; nullopt for anything else or above 65535.
std::optional<std::uint32_t> parse_port_digits(std::string_view text) {
    // Only one sign is removed: "+80" gives 80, while "++80" fails at the second '+'. Leading
    // zeros are accepted, so "0080" is also 80.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so value never exceeds 65535 * 10 + 9 = 655359 and cannot
        // overflow, however long the text. For "65536" the last step makes 6553 * 10 + 6, which is
        // refused.
        if (value > 65535) return std::nullopt;
    }
    return value;
}

std::optional<std::string> apply_port(CommandLineOptions& o, const std::string& v) {
    auto port = parse_port_digits(v);
    if (!port) return "invalid --port: " + v + " (expected 1..=65535)";
    // parse_port_digits accepts zero, so it is refused here. The narrowing below loses nothing, as
    // the value is then between 1 and 65535.
    if (*port == 0) return std::string("invalid --port: 0 (expected 1..=65535)");
    o.port = static_cast<std::uint16_t>(*port);
    return std::nullopt;
}

std::optional<AddressOrOff> address_or_off(const std::string& v) {
    // "off" is tried first, in any letter case. A nullopt means neither form matched, and the
    // caller words the error because it knows the option's name.
    if (ascii_iequals(v, "off")) return Off{};
    if (auto addr = platform::parse_socket_literal(v)) return *addr;
    return std::nullopt;
}

std::optional<std::string> apply_advertise_lan(CommandLineOptions& o, const std::string& v) {
    // Case is ignored but spaces are not: "ON" is accepted and " on" refused. The error quotes the
    // text as it was typed.
    std::string lower = to_lower(v);
    if (lower == "auto") {
        o.advertise_lan = AdvertiseMode::automatic;
    } else if (lower == "on") {
        o.advertise_lan = AdvertiseMode::on;
    } else if (lower == "off") {
        o.advertise_lan = AdvertiseMode::off;
    } else {
        return "invalid --advertise-lan: " + v + " (use auto|on|off)";
    }
    return std::nullopt;
}

std::optional<std::string> apply_log_format(CommandLineOptions& o, const std::string& v) {
    // Unlike --advertise-lan, this trims white space as well, so " JSONL " selects json. The error
    // therefore quotes the trimmed, lower-case text rather than the original.
    std::string value = to_lower(trim_white_space(v));
    if (value == "text" || value == "compact") {
        o.log_format = LogFormat::text;
    } else if (value == "json" || value == "jsonl") {
        o.log_format = LogFormat::json;
    } else {
        return "invalid log format \"" + value + "\" (expected text|json)";
    }
    return std::nullopt;
}

const std::vector<Option>& option_table() {
    // Built once, on first use. find_option hands out pointers into this vector, so it must stay
    // const and never grow afterwards.
    static const std::vector<Option> table = {
        {"--config", "--config requires a path to config.json",
         [](CommandLineOptions& o, const std::string& v) -> std::optional<std::string> {
             o.config_path = v;
             return std::nullopt;
         }, nullptr},
        {"--port", "--port requires a port number (1..=65535)", apply_port, nullptr},
        {"--listen-udp", "--listen-udp requires HOST:PORT",
         [](CommandLineOptions& o, const std::string& v) -> std::optional<std::string> {
             auto addr = platform::parse_socket_literal(v);
             if (!addr) return "invalid --listen-udp: " + v;
             o.listen_udp = *addr;
             return std::nullopt;
         }, nullptr},
        {"--listen-tcp", "--listen-tcp requires HOST:PORT or off",
         [](CommandLineOptions& o, const std::string& v) -> std::optional<std::string> {
             auto value = address_or_off(v);
             if (!value) return "invalid --listen-tcp: " + v;
             o.listen_tcp = *value;
             return std::nullopt;
         }, nullptr},
        {"--health-bind", "--health-bind requires HOST:PORT or off",
         [](CommandLineOptions& o, const std::string& v) -> std::optional<std::string> {
             auto value = address_or_off(v);
             if (!value) return "invalid --health-bind: " + v;
             o.health_bind = *value;
             return std::nullopt;
         }, nullptr},
        {"--name", "--name requires a server name",
         [](CommandLineOptions& o, const std::string& v) -> std::optional<std::string> {
             o.name = v;   // checked after the merge, whatever its source
             return std::nullopt;
         }, nullptr},
        {"--home", "--home requires a path",
         [](CommandLineOptions& o, const std::string& v) -> std::optional<std::string> {
             o.home = v;
             return std::nullopt;
         }, nullptr},
        {"--portable", nullptr, nullptr, [](CommandLineOptions& o) { o.portable = true; }},
        {"--advertise-lan", "--advertise-lan requires auto|on|off", apply_advertise_lan, nullptr},
        {"--public-address", "--public-address requires HOST[:PORT]",
         [](CommandLineOptions& o, const std::string& v) -> std::optional<std::string> {
             // The port may be left out; the banner then fills in the bound one.
             auto host = parse_link_host(v);
             if (!host) return "invalid --public-address: " + v + " (expected HOST or HOST:PORT)";
             o.public_address = *host;
             return std::nullopt;
         }, nullptr},
        {"--log-level", "--log-level requires error|warn|info|debug|trace",
         [](CommandLineOptions& o, const std::string& v) -> std::optional<std::string> {
             auto level = diag::parse_level(v);
             // Passes on the message of parse_level, so unlike its neighbours this error is not
             // worded here.
             if (!level) return level.error().text;
             o.log_level = *level;
             return std::nullopt;
         }, nullptr},
        {"--log-format", "--log-format requires text|json", apply_log_format, nullptr},
        {"--no-log-file", nullptr, nullptr, [](CommandLineOptions& o) { o.no_log_file = true; }},
        {"--print-firewall-cmd", nullptr, nullptr, [](CommandLineOptions& o) { o.print_firewall_cmd = true; }},
    };
    return table;
}

const Option* find_option(std::string_view token) {
    for (const Option& option : option_table()) {
        // Names must match in full and in case. "--port=7000" is not split at the '=', so it ends
        // up as an unknown argument.
        if (option.name == token) return &option;
    }
    return nullptr;
}

platform::Error failure(std::string text) { return platform::Error{0, std::move(text)}; }

std::optional<platform::Error> check_utf8(const std::string& token, std::size_t index) {
    if (is_valid_utf8(token)) return std::nullopt;
    // Counts from 1 and leaves out the token itself, since its bytes are not printable as UTF-8.
    return failure("argument " + std::to_string(index + 1) + " is not valid UTF-8 text");
}

}  // namespace

// A repeated option overwrites the earlier value, so "--port 7000 --port 7001" leaves 7001. On an
// error the options gathered so far are dropped with the local result.
platform::Result<ParsedCommandLine> parse_command_line(std::span<const std::string> args) {
    ParsedCommandLine parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& token = args[i];
        // Runs before any comparison, so the unknown-argument message below only ever quotes valid
        // UTF-8.
        if (auto bad = check_utf8(token, i)) return *bad;
        // Returns at once, leaving later arguments unchecked; an error in an earlier argument
        // still wins over help.
        if (token == "--help" || token == "-h") {
            parsed.help = true;
            return parsed;
        }
        const Option* option = find_option(token);
        if (!option) return failure("unknown argument: " + token + " (try --help)");
        // An empty std::function tests false, which is how entries that take a value fall through
        // to the code below.
        if (option->flag_rule) {
            option->flag_rule(parsed.options);
            continue;
        }
        // A value is always the next token, even one that looks like an option.
        if (i + 1 >= args.size()) return failure(option->missing_value);
        // Steps onto the value so that the loop does not read it again as an option. With "--port
        // --help", the port rule receives "--help" and reports an invalid port; no help is shown.
        ++i;
        if (auto bad = check_utf8(args[i], i)) return *bad;
        if (auto message = option->value_rule(parsed.options, args[i])) return failure(*message);
    }
    return parsed;
}

}  // namespace mirantel::daemon
