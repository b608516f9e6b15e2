// The strict config.json reader: one object of known keys with fixed types. Every refusal
// names the problem and the byte offset where it was found.
#include <array>
#include <string>
#include <vector>

#include "platform/ip_literal.h"
#include "proto/diag.h"
#include "proto/names.h"
#include "proto/names_text.h"
#include "server/config.h"

namespace mirantel {
namespace {

// Must list the same keys as read_value accepts; a new key goes in both places.
constexpr std::string_view unknown_key_help =
    "(allowed keys: port, udp_port, tcp_port, health_port, bind_ip, name, advertise_lan, log_level, log_file, "
    "public_address)";

// Thrown inside the reader only; parse_config turns it into an error value.
struct ReadFailure {
    std::string message;
};

// Being noreturn lets functions with a result, such as read_boolean, end in a call to this.
[[noreturn]] void fail(std::string message) { throw ReadFailure{std::move(message)}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes the value as UTF-8, so a lone byte such as 0xE9, passed by expect, shows as U+00E9
// instead of breaking the message's encoding.
std::string char_text(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

// A recursive-descent reader with a single cursor, pos_. Each value reader starts on the first
// character of its value and leaves pos_ just past the last; white space between tokens is skipped
// by the callers. Only strings, port numbers, booleans and null are understood, so a nested object
// or array is refused. The text is borrowed and must outlive the reader.
class Reader {
public:
    explicit Reader(std::string_view text) : t_(text) {}

    FileConfig read_document() {
        FileConfig config;
        skip_white_space();
        expect('{');
        skip_white_space();
        // An empty object is valid and gives the defaults; it is handled here because read_members
        // expects at least one key.
        if (peek_is('}')) {
            ++pos_;
        } else {
            read_members(config);
        }
        skip_white_space();
        if (pos_ < t_.size()) fail("unexpected trailing content at byte offset " + std::to_string(pos_));
        return config;
    }

private:
    std::string_view t_;
    // Never exceeds t_.size(), which keeps the substr calls from throwing and the subtraction in
    // read_hex4 from wrapping.
    std::size_t pos_ = 0;

    bool peek_is(char c) const { return pos_ < t_.size() && t_[pos_] == c; }

    // Space, tab, LF and CR only: this is JSON's white space, not Unicode's.
    void skip_white_space() {
        while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
    }

    // True when `word` is here and ends at white space, ',', '}' or the end of the text.
    bool literal_here(std::string_view word) const {
        // substr shortens at the end of the text, so a cut-off word simply compares unequal. The
        // check on the next character refuses "nullx" but takes "null}".
        if (t_.substr(pos_, word.size()) != word) return false;
        std::size_t end = pos_ + word.size();
        if (end == t_.size()) return true;
        char c = t_[end];
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '}';
    }

    // On false the cursor has not moved, so the caller can try the ordinary value reader at the
    // same place.
    bool take_null() {
        if (!literal_here("null")) return false;
        pos_ += 4;
        return true;
    }

    void expect(char c) {
        if (pos_ >= t_.size()) {
            fail(std::string("expected '") + c + "' at byte offset " + std::to_string(pos_) + " (unexpected EOF)");
        }
        if (t_[pos_] != c) {
            fail(std::string("expected '") + c + "' but found '" + char_text(static_cast<unsigned char>(t_[pos_])) +
                 "' at byte offset " + std::to_string(pos_));
        }
        ++pos_;
    }

    void read_members(FileConfig& config) {
        std::vector<std::string> seen;
        while (true) {
            skip_white_space();
            std::string key = read_string();
            for (const std::string& k : seen) {
                if (k == key) fail("duplicate key \"" + key + "\"");
            }
            seen.push_back(key);
            skip_white_space();
            expect(':');
            skip_white_space();
            read_value(key, config);
            skip_white_space();
            // Another key must follow a comma, so a trailing one fails in read_string, which finds
            // '}' where it expects a quote.
            if (peek_is(',')) {
                ++pos_;
                continue;
            }
            if (peek_is('}')) {
                ++pos_;
                return;
            }
            fail("expected ',' or '}' at byte offset " + std::to_string(pos_));
        }
    }

    void read_value(const std::string& key, FileConfig& config) {
        if (key == "port") {
            config.port = read_port(key, false);
        } else if (key == "udp_port") {
            // An explicit null has the same effect as leaving the key out. Only the optional
            // members take it; for the others, such as port, null fails in the value reader.
            config.udp_port = take_null() ? std::nullopt : std::optional(read_port(key, false));
        } else if (key == "tcp_port") {
            config.tcp_port = take_null() ? std::nullopt : std::optional(read_port(key, true));
        } else if (key == "health_port") {
            config.health_port = read_port(key, true);
        } else if (key == "bind_ip") {
            config.bind_ip = read_bind_ip();
        } else if (key == "name") {
            config.name = take_null() ? std::nullopt : std::optional(read_name());
        } else if (key == "advertise_lan") {
            config.advertise_lan = take_null() ? std::nullopt : std::optional(read_advertise_lan());
        } else if (key == "log_level") {
            auto level = diag::parse_level(read_string());
            if (!level) fail(level.error().text);
            config.log_level = *level;
        } else if (key == "log_file") {
            config.log_file = read_boolean(key);
        } else if (key == "public_address") {
            config.public_address = take_null() ? std::nullopt : std::optional(read_public_address());
        } else {
            fail("unknown config key \"" + key + "\" " + std::string(unknown_key_help));
        }
    }

    std::uint16_t read_port(const std::string& key, bool allow_zero) {
        // Kept because pos_ moves over the digits, while the messages give the offset where the
        // number began.
        const std::size_t start = pos_;
        const std::string at = " at byte offset " + std::to_string(start);
        // A lone 0 passes this test; 04433 does not.
        if (peek_is('0') && start + 1 < t_.size() && is_digit(t_[start + 1])) {
            fail(key + ": leading zeros are not valid JSON numbers (byte offset " + std::to_string(start) + ")");
        }
        // Also catches a minus sign, a quoted number and the end of the text.
        if (pos_ >= t_.size() || !is_digit(t_[pos_])) {
            fail(key + ": expected integer port (1..=65535" + (allow_zero ? ", or 0 to disable" : "") + ")" + at);
        }
        while (pos_ < t_.size() && is_digit(t_[pos_])) ++pos_;
        // Without this, 4433.0 would be read as 4433 and then refused for a missing comma, which
        // hides the real mistake.
        if (peek_is('.') || peek_is('e') || peek_is('E')) {
            fail(key + ": port must be a whole integer (byte offset " + std::to_string(start) + ")");
        }
        std::string_view digits = t_.substr(start, pos_ - start);
        std::uint32_t value = 0;
        // Five digits give at most 99999, so the sum cannot overflow. Longer numbers are never
        // computed: with leading zeros already refused, they are certainly above 65535.
        if (digits.size() <= 5) {
            for (char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (digits.size() > 5 || value > 65535) {
            fail(key + ": port value " + std::string(digits) + " out of range (" + (allow_zero ? "0" : "1") + "..=65535)");
        }
        if (value == 0 && !allow_zero) fail(key + ": port must be between 1 and 65535 (got 0)");
        return static_cast<std::uint16_t>(value);
    }

    bool read_boolean(const std::string& key) {
        for (bool value : {true, false}) {
            std::string_view word = value ? "true" : "false";
            // The match is exact and case-sensitive, so True and a quoted "true" both fail.
            if (literal_here(word)) {
                pos_ += word.size();
                return value;
            }
        }
        fail(key + ": expected boolean (true or false) at byte offset " + std::to_string(pos_));
    }

    IpAddress read_bind_ip() {
        std::string text = read_string();
        auto ip = platform::parse_ip_literal(text);
        if (!ip) fail("invalid bind_ip \"" + text + "\" (expected IPv4 or IPv6 address)");
        return *ip;
    }

    LinkEndpoint read_public_address() {
        std::string text = read_string();
        auto host = parse_link_host(text);
        if (!host) fail("invalid public_address \"" + text + "\" (expected HOST or HOST:PORT; HOST an IP address or DNS name)");
        return *host;
    }

    std::string read_name() {
        std::string text = read_string();
        // Validation only decides whether the name is acceptable; the text returned is the one the
        // user wrote.
        auto valid = validate_name(text);
        if (!valid) fail("invalid name \"" + text + "\": " + to_string(valid.error()));
        return text;
    }

    AdvertiseMode read_advertise_lan() {
        std::string text = read_string();
        std::string lower = text;
        // Only ASCII letters are folded, so "AUTO" works; the original spelling is kept for the
        // error message.
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (lower == "auto") return AdvertiseMode::automatic;
        if (lower == "on") return AdvertiseMode::on;
        if (lower == "off") return AdvertiseMode::off;
        fail("invalid advertise_lan \"" + text + "\" (expected \"auto\", \"on\", or \"off\")");
    }

    // A string starting at the opening quote; returns the decoded text.
    std::string read_string() {
        expect('"');
        std::string out;
        while (true) {
            if (pos_ >= t_.size()) fail("unterminated JSON string");
            // Unsigned on purpose: where char is signed, bytes from 0x80 up would be negative and
            // fail the control-character test below, which would refuse non-ASCII names.
            auto byte = static_cast<unsigned char>(t_[pos_]);
            if (byte == '"') {
                ++pos_;
                return out;
            }
            if (byte < 0x20) {
                static constexpr char hex[] = "0123456789ABCDEF";
                // The two nibbles index the digit table, so a raw tab is reported as 0x09.
                fail(std::string("unescaped control character 0x") + hex[byte >> 4] + hex[byte & 15] +
                     " in JSON string at byte offset " + std::to_string(pos_));
            }
            if (byte == '\\') {
                read_escape(out);
            } else {
                // Multi-byte UTF-8 is copied byte by byte without checks, which relies on the
                // caller having validated the text.
                out += static_cast<char>(byte);
                ++pos_;
            }
        }
    }

    // At a backslash: appends what the escape stands for.
    void read_escape(std::string& out) {
        if (pos_ + 1 >= t_.size()) fail("unterminated escape in JSON string");
        char c = t_[pos_ + 1];
        static constexpr std::array<std::pair<char, char>, 8> simple = {{
            {'"', '"'}, {'/', '/'}, {'\\', '\\'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'},
        }};
        for (auto [letter, value] : simple) {
            if (c == letter) {
                out += value;
                pos_ += 2;
                return;
            }
        }
        if (c != 'u') {
            // A whole code point is decoded from a copy of the position, so a multi-byte character
            // after the backslash appears complete in the message.
            std::size_t at = pos_ + 1;
            fail("invalid escape sequence '\\" + char_text(next_code_point(t_, at)) + "' in JSON string");
        }
        pos_ += 2;
        char32_t unit = read_hex4();
        // A low surrogate is legal only as the second half of a pair, which is consumed below, so
        // one met here stands alone.
        if (unit >= 0xDC00 && unit <= 0xDFFF) fail("unpaired UTF-16 low surrogate in JSON string");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (t_.substr(pos_, 2) != "\\u") fail("unpaired UTF-16 high surrogate in JSON string");
            pos_ += 2;
            char32_t low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("invalid UTF-16 low surrogate in JSON string");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
    }

    // The four hex digits after "\u".
    char32_t read_hex4() {
        if (t_.size() - pos_ < 4) fail("truncated \\uXXXX escape in JSON string");
        char32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            int digit = hex_value(t_[pos_ + i]);
            // pos_ moves only after all four digits, so the offset is that of the first digit, not
            // of the bad one.
            if (digit < 0) fail("invalid \\uXXXX hex escape at byte offset " + std::to_string(pos_));
            value = value * 16 + static_cast<char32_t>(digit);
        }
        pos_ += 4;
        return value;
    }
};

bool is_loopback_or_any_v4(const IpAddress& ip) {
    return ip == IpAddress::v4(0, 0, 0, 0) || ip == IpAddress::v4(127, 0, 0, 1);
}

// The health probe and the TCP listener of the same file must not claim the same IPv4 port.
void check_health_port(const FileConfig& c) {
    bool tcp_off = c.tcp_port.has_value() && *c.tcp_port == 0;
    std::uint16_t tcp_port = c.tcp_port.value_or(c.port);
    if (c.health_port != 0 && !tcp_off && tcp_port == c.health_port && c.bind_ip.family == AddressFamily::ipv4 &&
        is_loopback_or_any_v4(c.bind_ip)) {
        fail("health_port (" + std::to_string(c.health_port) + ") conflicts with TCP server port (" +
             std::to_string(tcp_port) + ")");
    }
}

}  // namespace

platform::Result<FileConfig> parse_config(std::string_view text) {
    try {
        FileConfig config = Reader(text).read_document();
        // Runs once the whole object is read, since it compares several members that may come in
        // any order or be left at their defaults.
        check_health_port(config);
        return config;
    } catch (const ReadFailure& f) {
        return platform::Error{0, f.message};
    }
}

}  // namespace mirantel
