// proto/diag_format.h -- the two line forms of a diagnostic event: the JSON line (log file and
// JSON console) and the short text line (text console). Pure functions of the event and a
// wall-clock time; the writer passes the same time to both forms of one event.
//
// Buffers are cleared and refilled; once their capacity has grown to the longest line they do
// not allocate again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/diag.h"

namespace mirantel::diag {

inline constexpr std::size_t json_buffer_initial = 512;
inline constexpr std::size_t text_buffer_initial = 256;

// UTC calendar time with milliseconds. Times before 1970 read as 1970-01-01 00:00:00.000;
// sub-millisecond parts are truncated.
struct WallTime {
    std::int32_t year = 1970;
    std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::uint16_t millis = 0;
};
WallTime wall_time_from_unix_us(std::int64_t unix_us) noexcept;

// {"ts_us":..,"wall":"YYYY-MM-DDTHH:MM:SS.mmmZ","lvl":"I","dom":"srv","seq":..,"code":"..."
//  [,"cid":..][,"a":..,"b":..][,"msg":"..."]}\n
void format_json_line(const DiagEvent& event, std::int64_t wall_unix_us, std::string& buffer);

// HH:MM:SS.mmm [L] dom(9) code(22)[ cid=..][ a=.. b=..][ msg]\n
void format_text_line(const DiagEvent& event, std::int64_t wall_unix_us, std::string& buffer);

// Appends `text` as the inside of a JSON string: \t \n \r \" \\ as short escapes, other
// control characters, U+007F..U+009F, U+2028 and U+2029 as \u00XX / \u20XX, malformed UTF-8
// bytes as U+FFFD, everything else unchanged.
void append_json_escaped(std::string_view text, std::string& buffer);

}  // namespace mirantel::diag
