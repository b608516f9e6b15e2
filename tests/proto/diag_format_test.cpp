// Line formats: exact JSON and text lines for a table of events, the wall clock, the escaper.
#include "proto/diag_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace mirantel::diag {
namespace {

// Fixes the exact output of the diagnostic formatters by building events field by field and
// comparing whole JSON and text lines. Both formatters take an event, a wall clock value in
// microseconds and a caller's string, whose old content they replace while keeping its memory.
// Further tables run the escaper and the calendar conversion over their edge values. One test goes
// through make_event instead of raw fields, to show what happens to control characters on the
// normal path.
constexpr std::int64_t wall_2026 = 1767323045678000;   // 2026-01-02T03:04:05.678Z

// Writes the numeric fields directly, so tests can use levels, domains and codes that have no
// name. The text is copied without a length check, so msg must fit e.msg; the longest one used
// here has 27 bytes.
DiagEvent raw_event(std::uint64_t ts, std::uint8_t lvl, std::uint8_t dom, std::uint32_t seq,
                    std::uint16_t code, std::uint32_t cid, std::uint64_t a, std::uint64_t b,
                    std::string_view msg) {
    DiagEvent e;
    e.ts_us = ts;
    e.lvl = lvl;
    e.dom = dom;
    e.seq = seq;
    e.code = code;
    e.cid = cid;
    e.a = a;
    e.b = b;
    e.msg_len = static_cast<std::uint8_t>(msg.size());
    std::memcpy(e.msg, msg.data(), msg.size());
    return e;
}

struct LineCase {
    const char* name;
    DiagEvent event;
    std::string json;
    std::string text;
};

TEST(DiagFormat, EventsToExactLines) {
    // The table shows which members are optional: cid is left out when 0, msg when empty, and a
    // and b only when both are 0, so a=0 b=7 prints both. Unknown numbers fall back to level I,
    // domain srv and code UNKNOWN. In text lines the domain is padded to 9 columns and the code to
    // 22; the 24 characters of ROOM_COMMIT_FRAG_TIMEOUT are not cut but push the rest along. Only
    // JSON escapes quotes and backslashes.
    const LineCase cases[] = {
        {"mandatory members only", raw_event(5, 3, 1, 9, 2, 0, 0, 0, ""),
         R"({"ts_us":5,"wall":"2026-01-02T03:04:05.678Z","lvl":"I","dom":"srv","seq":9,"code":"SERVER_STOP"})" "\n",
         "03:04:05.678 [I] srv       SERVER_STOP           \n"},
        {"all members", raw_event(81234567, 3, 1, 1, 1, 0, 4433, 4433, "online"),
         R"({"ts_us":81234567,"wall":"2026-01-02T03:04:05.678Z","lvl":"I","dom":"srv","seq":1,"code":"SERVER_START","a":4433,"b":4433,"msg":"online"})" "\n",
         "03:04:05.678 [I] srv       SERVER_START           a=4433 b=4433 online\n"},
        {"a zero b set", raw_event(1, 2, 2, 3, 103, 0, 0, 7, ""),
         R"({"ts_us":1,"wall":"2026-01-02T03:04:05.678Z","lvl":"W","dom":"net","seq":3,"code":"HS_REPLAY_DROP","a":0,"b":7})" "\n",
         "03:04:05.678 [W] net       HS_REPLAY_DROP         a=0 b=7\n"},
        {"cid and extreme numbers", raw_event(UINT64_MAX, 1, 4, UINT32_MAX, 300, UINT32_MAX, UINT64_MAX, 0, "x"),
         R"({"ts_us":18446744073709551615,"wall":"2026-01-02T03:04:05.678Z","lvl":"E","dom":"floor","seq":4294967295,"code":"FLOOR_GRANTED","cid":4294967295,"a":18446744073709551615,"b":0,"msg":"x"})" "\n",
         "03:04:05.678 [E] floor     FLOOR_GRANTED          cid=4294967295 a=18446744073709551615 b=0 x\n"},
        {"unknown level, domain and code", raw_event(0, 9, 13, 0, 999, 0, 0, 0, ""),
         R"({"ts_us":0,"wall":"2026-01-02T03:04:05.678Z","lvl":"I","dom":"srv","seq":0,"code":"UNKNOWN"})" "\n",
         "03:04:05.678 [I] srv       UNKNOWN               \n"},
        {"long names are written whole", raw_event(2, 4, 8, 4, 205, 12, 0, 0, ""),
         R"({"ts_us":2,"wall":"2026-01-02T03:04:05.678Z","lvl":"D","dom":"audio_ctl","seq":4,"code":"ROOM_COMMIT_FRAG_TIMEOUT","cid":12})" "\n",
         "03:04:05.678 [D] audio_ctl ROOM_COMMIT_FRAG_TIMEOUT cid=12\n"},
        {"quote, backslash and slash", raw_event(3, 5, 12, 5, 3, 0, 0, 0, "a\"b\\c/d"),
         R"({"ts_us":3,"wall":"2026-01-02T03:04:05.678Z","lvl":"T","dom":"svc","seq":5,"code":"STATS_SNAPSHOT","msg":"a\"b\\c/d"})" "\n",
         "03:04:05.678 [T] svc       STATS_SNAPSHOT         a\"b\\c/d\n"},
        {"multi-byte text passes through", raw_event(4, 3, 11, 6, 6, 0, 0, 0, "caf\xC3\xA9 \xF0\x9F\x93\xA2"),
         "{\"ts_us\":4,\"wall\":\"2026-01-02T03:04:05.678Z\",\"lvl\":\"I\",\"dom\":\"ui\",\"seq\":6,\"code\":\"CONFIG_LOADED\",\"msg\":\"caf\xC3\xA9 \xF0\x9F\x93\xA2\"}\n",
         "03:04:05.678 [I] ui        CONFIG_LOADED          caf\xC3\xA9 \xF0\x9F\x93\xA2\n"},
    };
    std::string json;
    std::string text;
    for (const LineCase& c : cases) {
        // The same two strings serve every case, so a formatter that appended instead of replacing
        // would fail from the second row on.
        format_json_line(c.event, wall_2026, json);
        format_text_line(c.event, wall_2026, text);
        EXPECT_EQ(json, c.json) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

TEST(DiagFormat, EmittedControlCharactersShowAsSpacesInBothLines) {
    // The literal is split after \x7f and \xA8 because a hex escape takes every hex digit that
    // follows, and b and d are hex digits.
    const DiagEvent e = make_event(7, LogLevel::info, Domain::net, EventCode::HS_OK, 0, 0, 0,
                                   "a\x7f" "b\nc\xE2\x80\xA8" "d");
    std::string json;
    std::string text;
    format_json_line(e, 0, json);
    format_text_line(e, 0, text);
    // The escaper alone would write the newline as \n, so the spaces show that the text was
    // cleaned before it got there. The three bytes of U+2028 become a single space.
    EXPECT_NE(json.find(R"("msg":"a b c d"})"), std::string::npos) << json;
    EXPECT_EQ(text, "00:00:00.000 [I] net       HS_OK                  a b c d\n");
}

TEST(DiagFormat, EscapeTable) {
    // The rows sit on both sides of each limit: U+009F is escaped but U+00A0 is not, and U+2029 is
    // but U+202A is not. Tab, newline and return have short forms, while other control characters
    // use four hex digits. An invalid byte becomes U+FFFD, so the line stays valid UTF-8.
    const std::pair<std::string, std::string> rows[] = {
        {"\t\n\r", "\\t\\n\\r"},
        {"\"\\/", "\\\"\\\\/"},
        {std::string("\0\x01\x1b\x1f", 4), "\\u0000\\u0001\\u001b\\u001f"},
        {"\x7f", "\\u007f"},
        {"\xC2\x80\xC2\x9F\xC2\xA0", "\\u0080\\u009f\xC2\xA0"},
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA", "\\u2028\\u2029\xE2\x80\xAA"},
        {"ok \xF0\x9F\x98\x80", "ok \xF0\x9F\x98\x80"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : rows) {
        // The existing "<" must survive, since this function appends, unlike the line formatters.
        std::string buffer = "<";
        append_json_escaped(in, buffer);
        EXPECT_EQ(buffer, "<" + out);
    }
}

TEST(DiagFormat, WallClock) {
    // Times before 1970 are clamped to the epoch, down to INT64_MIN. Microseconds are cut and not
    // rounded, so 59.999999 stays 59.999 and does not roll into the next day. Counting 2100 as a
    // leap year would turn its 1 March into 29 February.
    const std::pair<std::int64_t, std::string> rows[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {999, "1970-01-01T00:00:00.000Z"},                      // under a millisecond
        {-1, "1970-01-01T00:00:00.000Z"},                       // before 1970
        {-86'400'000'000LL * 400, "1970-01-01T00:00:00.000Z"},
        {INT64_MIN, "1970-01-01T00:00:00.000Z"},
        {1709251199999999, "2024-02-29T23:59:59.999Z"},          // leap day, truncated
        {1709251200000000, "2024-03-01T00:00:00.000Z"},
        {951825600000500, "2000-02-29T12:00:00.000Z"},           // century leap year
        {4107628799999000, "2100-03-01T23:59:59.999Z"},          // 2100 has no 29 February
        {wall_2026, "2026-01-02T03:04:05.678Z"},
        {253402300799999000, "9999-12-31T23:59:59.999Z"},
    };
    const DiagEvent e = raw_event(0, 3, 1, 0, 1, 0, 0, 0, "");
    std::string json;
    std::string text;
    for (const auto& [us, wall] : rows) {
        format_json_line(e, us, json);
        format_text_line(e, us, text);
        EXPECT_NE(json.find("\"wall\":\"" + wall + "\""), std::string::npos) << us << " " << json;
        // The date and the T take 11 characters, so the 12 from there are the time of day. The
        // text line must begin with exactly those, followed by a space.
        EXPECT_EQ(text.substr(0, 13), wall.substr(11, 12) + " ") << us;
    }
}

TEST(DiagFormat, BuffersAreReusedWithoutGrowth) {
    std::string json;
    std::string text;
    json.reserve(json_buffer_initial);
    text.reserve(text_buffer_initial);
    // The addresses are taken after reserve, which may itself move the storage. If they are
    // unchanged at the end, no later call had to allocate.
    const char* json_data = json.data();
    const char* text_data = text.data();
    // A long case on purpose: the largest numbers, the longest code name used above, and 27 quotes
    // that double to 54 characters when escaped in JSON.
    const DiagEvent longest = raw_event(UINT64_MAX, 1, 8, UINT32_MAX, 205, UINT32_MAX, UINT64_MAX,
                                        UINT64_MAX, std::string(27, '"'));
    // Repeated so that both the first use and later reuse are covered, since clearing the string
    // must keep its capacity.
    for (int i = 0; i < 3; ++i) {
        format_json_line(longest, INT64_MAX, json);
        format_text_line(longest, INT64_MAX, text);
    }
    EXPECT_EQ(json.data(), json_data);
    EXPECT_EQ(text.data(), text_data);
    EXPECT_EQ(json.back(), '\n');
}

TEST(DiagFormat, OversizedLengthFromOutsideIsCut) {
    DiagEvent e = raw_event(1, 3, 1, 1, 1, 0, 0, 0, std::string(27, 'm'));
    // Set after raw_event, which derives the length from the text. The formatter must limit the
    // claimed 200 to what the message array can hold, so 27 characters come out and no memory
    // behind it is read.
    e.msg_len = 200;
    std::string text;
    format_text_line(e, 0, text);
    EXPECT_EQ(text, "00:00:00.000 [I] srv       SERVER_START           " + std::string(27, 'm') + "\n");
}

}  // namespace
}  // namespace mirantel::diag
