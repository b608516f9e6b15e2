/*
 * Turns one diagnostic event and a wall-clock time into a single line, either JSON or text in
 * columns. Both formatters clear the caller's string, convert the time through
 * wall_time_from_unix_us and append piece by piece, so the order of the calls is the order of the
 * output. Both leave out cid when it is zero, a and b when both are zero, and an empty message.
 */
#include "proto/diag_format.h"

#include <charconv>

#include "proto/diag_utf8.h"

namespace mirantel::diag {
namespace {

constexpr std::int64_t us_per_day = 86'400'000'000;
constexpr std::size_t domain_column = 9;
constexpr std::size_t code_column = 22;

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t days, std::int32_t& year, std::uint8_t& month,
                     std::uint8_t& day) noexcept {
    // Counts from 0000-03-01 instead, so that a leap day is the last day of its year and the month
    // arithmetic needs no leap-year case. For 1970-01-01, days becomes 719468: era 4, doe 135080,
    // yoe 369, doy 306 and mp 10, hence day 1 and month 1; January belongs to the next civil year,
    // so the year is 369 + 1600 + 1 = 1970.
    days += 719468;
    const std::int64_t era = days / 146097;   // days >= 0 here
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int32_t>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    month = static_cast<std::uint8_t>(m);
    day = static_cast<std::uint8_t>(d);
}

void append_uint(std::string& out, std::uint64_t value) {
    // Twenty digits hold the largest 64-bit value, so to_chars cannot run out of room and its
    // error code needs no check.
    char digits[20];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, r.ptr);
}

// The width is a minimum, never a cut: at width 3, 7 becomes 007 while 1234 stays 1234.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
    char digits[20];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    const auto len = static_cast<std::size_t>(r.ptr - digits);
    if (len < width) out.append(width - len, '0');
    out.append(digits, r.ptr);
}

void append_column(std::string& out, std::string_view text, std::size_t width) {
    out.append(text);
    if (text.size() < width) out.append(width - text.size(), ' ');
}

void append_time_of_day(std::string& out, const WallTime& t) {
    append_padded(out, t.hour, 2);
    out.push_back(':');
    append_padded(out, t.minute, 2);
    out.push_back(':');
    append_padded(out, t.second, 2);
    out.push_back('.');
    append_padded(out, t.millis, 3);
}

void append_wall(std::string& out, const WallTime& t) {
    append_padded(out, static_cast<std::uint64_t>(t.year), 4);
    out.push_back('-');
    append_padded(out, t.month, 2);
    out.push_back('-');
    append_padded(out, t.day, 2);
    out.push_back('T');
    append_time_of_day(out, t);
    out.push_back('Z');
}

// Starts with the comma, so an object's first key has to be written by hand, as format_json_line
// does with ts_us. The key is not escaped.
void append_key(std::string& out, std::string_view key) {
    out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

void append_unicode_escape(std::string& out, char32_t cp) {
    static constexpr char hex[] = "0123456789abcdef";
    out.append("\\u");
    // Writes exactly four hex digits, so cp must not exceed 0xFFFF; the highest value
    // append_json_escaped passes is U+2029.
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xF]);
}

}  // namespace

WallTime wall_time_from_unix_us(std::int64_t unix_us) noexcept {
    WallTime t;
    if (unix_us <= 0) return t;
    // For 86,461,234,567 us this gives day 1 and 61,234,567 us within it, which ends as 1970-01-02
    // 00:01:01.234. The early return above keeps days non-negative, as civil_from_days needs.
    const std::int64_t days = unix_us / us_per_day;
    const std::int64_t in_day = unix_us % us_per_day;
    civil_from_days(days, t.year, t.month, t.day);
    const std::int64_t ms = in_day / 1000;
    t.millis = static_cast<std::uint16_t>(ms % 1000);
    const std::int64_t secs = ms / 1000;
    t.second = static_cast<std::uint8_t>(secs % 60);
    t.minute = static_cast<std::uint8_t>(secs / 60 % 60);
    t.hour = static_cast<std::uint8_t>(secs / 3600);
    return t;
}

void append_json_escaped(std::string_view text, std::string& out) {
    for (std::size_t pos = 0; pos < text.size();) {
        const utf8::Char c = utf8::read(text, pos);
        // Tab, newline and carriage return need their own cases ahead of the default, because
        // is_line_breaking matches them too and would give them the long form.
        switch (c.cp) {
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            default:
                // A malformed byte has length 1, so a sequence cut short at the end, such as E2
                // 82, yields two replacement characters. A genuine U+FFFD counts as valid and is
                // copied.
                if (!c.valid) {
                    out.append(utf8::replacement_bytes);
                } else if (utf8::is_line_breaking(c.cp)) {
                    append_unicode_escape(out, c.cp);
                } else {
                    out.append(text.data() + pos, c.len);
                }
        }
        pos += c.len;
    }
}

void format_json_line(const DiagEvent& event, std::int64_t wall_unix_us, std::string& out) {
    out.clear();
    out.append("{\"ts_us\":");
    append_uint(out, event.ts_us);
    append_key(out, "wall");
    out.push_back('"');
    append_wall(out, wall_time_from_unix_us(wall_unix_us));
    out.push_back('"');
    append_key(out, "lvl");
    out.push_back('"');
    out.push_back(level_letter(event.lvl));
    out.push_back('"');
    append_key(out, "dom");
    out.push_back('"');
    out.append(domain_name(event.dom));
    out.push_back('"');
    append_key(out, "seq");
    append_uint(out, event.seq);
    append_key(out, "code");
    out.push_back('"');
    out.append(code_name(event.code));
    out.push_back('"');
    if (event.cid != 0) {
        append_key(out, "cid");
        append_uint(out, event.cid);
    }
    // The two values go out as a pair: with a = 0 and b = 5 both are written.
    if (event.a != 0 || event.b != 0) {
        append_key(out, "a");
        append_uint(out, event.a);
        append_key(out, "b");
        append_uint(out, event.b);
    }
    const std::string_view msg = event.message();
    if (!msg.empty()) {
        append_key(out, "msg");
        out.push_back('"');
        append_json_escaped(msg, out);
        out.push_back('"');
    }
    out.append("}\n");
}

void format_text_line(const DiagEvent& event, std::int64_t wall_unix_us, std::string& out) {
    out.clear();
    append_time_of_day(out, wall_time_from_unix_us(wall_unix_us));
    out.append(" [");
    out.push_back(level_letter(event.lvl));
    out.append("] ");
    // With a domain name of at most 9 bytes the code starts at byte offset 27 of the line. A
    // longer name is kept whole and pushes the rest to the right.
    append_column(out, domain_name(event.dom), domain_column);
    out.push_back(' ');
    append_column(out, code_name(event.code), code_column);
    if (event.cid != 0) {
        out.append(" cid=");
        append_uint(out, event.cid);
    }
    if (event.a != 0 || event.b != 0) {
        out.append(" a=");
        append_uint(out, event.a);
        out.append(" b=");
        append_uint(out, event.b);
    }
    const std::string_view msg = event.message();
    if (!msg.empty()) {
        out.push_back(' ');
        out.append(msg);
    }
    out.push_back('\n');
}

}  // namespace mirantel::diag
