// Events: tables, level parsing, emit (filter, sequence, message copy, queue) and the digest.
#include "proto/diag.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/crypto.h"
#include "proto/diag_queue.h"

namespace mirantel::diag {
namespace {

// Fills the salt with its own indices, 00, 01, 02 and so on. The digest constants in
// AddressDigestKnownAnswers were computed for exactly this salt, so a change here invalidates
// them.
DigestSalt counting_salt() {
    DigestSalt s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
    return s;
}

// Runs crypto_init before each TEST_F body. The check is an ASSERT, so gtest skips the body when
// initialisation fails instead of reporting misleading digest mismatches. The table, parsing and
// message tests use plain TEST because they run without this setup.
class DiagTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(crypto::crypto_init()); }
};

TEST(DiagTables, NamesAndFallbacks) {
    struct Row { std::uint8_t level; std::string_view name; char letter; };
    // Levels 1 to 5 are the real ones. 0 and everything tried above 5 must fall back to info, so a
    // corrupt or unset level byte still prints as something readable.
    const Row levels[] = {{0, "info", 'I'}, {1, "error", 'E'}, {2, "warn", 'W'}, {3, "info", 'I'},
                          {4, "debug", 'D'}, {5, "trace", 'T'}, {6, "info", 'I'}, {9, "info", 'I'},
                          {255, "info", 'I'}};
    for (const Row& r : levels) {
        // The int cast matters only for the failure text: a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(level_name(r.level), r.name) << int(r.level);
        EXPECT_EQ(level_letter(r.level), r.letter) << int(r.level);
    }
    // 0 and 13 sit just outside the range of named domains, and both fall back to srv.
    const std::pair<std::uint8_t, std::string_view> domains[] = {
        {0, "srv"}, {1, "srv"}, {2, "net"}, {4, "floor"}, {8, "audio_ctl"}, {10, "audio_rx"},
        {12, "svc"}, {13, "srv"}, {255, "srv"}};
    for (auto [d, name] : domains) EXPECT_EQ(domain_name(d), name) << int(d);
    // 7 and 111 come right after the named codes 6 and 110, so they check that a gap inside the
    // numbering gives UNKNOWN and not a neighbour's name.
    const std::pair<std::uint16_t, std::string_view> codes[] = {
        {0, "UNKNOWN"}, {1, "SERVER_START"}, {5, "LOG_DROPPED"}, {6, "CONFIG_LOADED"},
        {7, "UNKNOWN"}, {110, "IDLE_EVICTED"}, {111, "UNKNOWN"}, {205, "ROOM_COMMIT_FRAG_TIMEOUT"},
        {308, "FLOOR_QUEUED"}, {405, "TARS_DOZE_CHANGE"}, {501, "DISC_REJECT_SIG"},
        {999, "UNKNOWN"}, {65535, "UNKNOWN"}};
    for (auto [c, name] : codes) EXPECT_EQ(code_name(c), name) << c;
}

TEST(DiagTables, EveryEnumeratedCodeHasItsOwnName) {
    // The enum and the name table are written separately; a typo in either shows up here.
    const std::pair<EventCode, std::string_view> sample[] = {
        {EventCode::HS_REPLAY_DROP, "HS_REPLAY_DROP"},
        {EventCode::ZOMBIE_COMMITTER_EVICT, "ZOMBIE_COMMITTER_EVICT"},
        {EventCode::RLC_UNRECOVERABLE, "RLC_UNRECOVERABLE"},
        {EventCode::TARS_MBB_UPGRADE_FAIL, "TARS_MBB_UPGRADE_FAIL"},
        {EventCode::DISC_BEACON_RX, "DISC_BEACON_RX"}};
    for (auto [c, name] : sample) EXPECT_EQ(code_name(c), name);
    int known = 0;
    // Walks all 65536 code values and adds 1 for each that has a name. The counter is wider than
    // 16 bits on purpose: a uint16_t would wrap from 65535 to 0 and the loop would never end.
    for (unsigned c = 0; c <= 0xFFFF; ++c) known += code_name(static_cast<std::uint16_t>(c)) != "UNKNOWN";
    // Giving a name to one more code means raising this total as well.
    EXPECT_EQ(known, 44);
}

TEST(DiagParseLevel, AcceptsNamesAndAliases) {
    // The last three rows cover trimming and case folding. C2 A0 is the UTF-8 no-break space, so
    // trimming goes beyond ASCII blanks. Its literal is split before "DeBuG" because D and e are
    // hex digits and would otherwise be read as part of the \xA0 escape.
    const std::pair<std::string_view, LogLevel> rows[] = {
        {"error", LogLevel::error}, {"err", LogLevel::error}, {"e", LogLevel::error},
        {"warn", LogLevel::warn}, {"warning", LogLevel::warn}, {"w", LogLevel::warn},
        {"info", LogLevel::info}, {"i", LogLevel::info},
        {"debug", LogLevel::debug}, {"dbg", LogLevel::debug}, {"d", LogLevel::debug},
        {"trace", LogLevel::trace}, {"t", LogLevel::trace},
        {"  WARNING\t", LogLevel::warn}, {"Info\n", LogLevel::info}, {"\xC2\xA0" "DeBuG", LogLevel::debug}};
    for (auto [text, level] : rows) {
        auto r = parse_level(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(*r, level) << text;
    }
}

TEST(DiagParseLevel, RejectsWithTrimmedLowerCasedText) {
    // The error quotes the text after trimming and lower-casing, so " Verbose " is reported as
    // "verbose" and three blanks look the same as empty input. Inner blanks stay, and only ASCII
    // letters are folded: the É in the last row keeps its case.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {" Verbose ", "invalid log level \"verbose\" (expected error|warn|info|debug|trace)"},
        {"", "invalid log level \"\" (expected error|warn|info|debug|trace)"},
        {"   ", "invalid log level \"\" (expected error|warn|info|debug|trace)"},
        {"in fo", "invalid log level \"in fo\" (expected error|warn|info|debug|trace)"},
        {"3", "invalid log level \"3\" (expected error|warn|info|debug|trace)"},
        {"ÉRROR", "invalid log level \"Érror\" (expected error|warn|info|debug|trace)"}};
    for (auto [text, message] : rows) {
        auto r = parse_level(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().text, message);
    }
}

TEST_F(DiagTest, FilteredEventUsesNoSequenceNumber) {
    // At info level the first and last events pass, while the debug and trace events between them
    // are filtered. The survivors must be numbered 1 and 2, which shows that the filter runs
    // before a sequence number is taken.
    auto logger = make_logger(LogLevel::info, counting_salt());
    emit(logger, 10, LogLevel::info, Domain::srv, EventCode::SERVER_START, 0, 1, 2, "a");
    emit(logger, 11, LogLevel::debug, Domain::net, EventCode::HS_COOKIE_SENT, 0, 0, 0, "b");
    emit(logger, 12, LogLevel::trace, Domain::net, EventCode::HS_COOKIE_SENT, 0, 0, 0, "c");
    emit(logger, 13, LogLevel::warn, Domain::net, EventCode::HS_REPLAY_DROP, 7, 0, 0, "d");
    auto events = drain_events(*logger);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].seq, 1u);
    EXPECT_EQ(events[1].seq, 2u);
    EXPECT_EQ(events[1].message(), "d");
    EXPECT_EQ(events[1].cid, 7u);
    EXPECT_EQ(events[1].ts_us, 13u);
    EXPECT_EQ(logger->seq_counter.load(), 2u);
}

TEST_F(DiagTest, RecordCarriesEveryField) {
    auto logger = make_logger(LogLevel::trace, counting_salt());
    // The values are chosen to expose narrowing: a has all 64 bits set and cid has its top bit
    // set, so a field stored too small or sign-extended would not compare equal.
    emit(logger, 81234567, LogLevel::trace, Domain::svc, EventCode::FLOOR_QUEUED, 0xDEADBEEF,
         UINT64_MAX, 42, "hello");
    auto events = drain_events(*logger);
    ASSERT_EQ(events.size(), 1u);
    const DiagEvent& e = events[0];
    EXPECT_EQ(e.ts_us, 81234567u);
    EXPECT_EQ(e.a, UINT64_MAX);
    EXPECT_EQ(e.b, 42u);
    EXPECT_EQ(e.cid, 0xDEADBEEFu);
    EXPECT_EQ(e.code, 308);
    EXPECT_EQ(e.dom, 12);
    EXPECT_EQ(e.lvl, 5);
    EXPECT_EQ(e.msg_len, 5);
    EXPECT_EQ(e.message(), "hello");
}

TEST(DiagMessage, CopyRules) {
    struct Row { const char* name; std::string in; std::string out; };
    const std::string forty(40, 'x');
    // The limit of 27 bytes applies to the output and never splits a character: a 2-byte character
    // after 25 bytes ends at 27 and fits, but after 26 it would need 28 and is dropped whole. A
    // control character or line separator becomes one space, whatever its encoded length. Each
    // byte of a malformed sequence becomes its own U+FFFD, so the three surrogate bytes give three
    // replacements, 9 bytes in all. Inputs are std::string so that the embedded NUL counts as
    // data.
    const Row rows[] = {
        {"short", "online", "online"},
        {"exactly 27", std::string(27, 'a'), std::string(27, 'a')},
        {"40 ascii cut", forty, std::string(27, 'x')},
        {"2-byte char at 26", std::string(26, 'a') + "\xC3\xA9", std::string(26, 'a')},
        {"2-byte char at 25 fits", std::string(25, 'a') + "\xC3\xA9" + "z", std::string(25, 'a') + "\xC3\xA9"},
        {"4-byte char split", std::string(24, 'a') + "\xF0\x9F\x98\x80", std::string(24, 'a')},
        {"line feed", "a\nb", "a b"},
        {"tab cr nul esc del", std::string("\t\r\0\x1b\x7f!", 6), "     !"},
        {"C1 control is 2 bytes in, 1 out", "x\xC2\x85y", "x y"},
        {"line separator", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a b c"},
        {"control shrink lets more fit", std::string(27, '\n') + "zz", std::string(27, ' ')},
        {"malformed byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut sequence", "ab\xE2\x80", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"quote and backslash kept", "\"\\", "\"\\"},
    };
    for (const Row& r : rows) {
        // make_event is called directly, so the copy rules are tested without a logger, filter or
        // queue.
        DiagEvent ev = make_event(0, LogLevel::info, Domain::srv, EventCode::SERVER_START, 0, 0, 0, r.in);
        EXPECT_EQ(ev.message(), r.out) << r.name;
        EXPECT_LE(ev.msg_len, msg_capacity) << r.name;
    }
}

TEST_F(DiagTest, FullQueueCountsAndClosedQueueForgets) {
    auto logger = make_logger(LogLevel::info, counting_salt());
    // The queue holds 512 events and nothing drains it during the loop, so 600 - 512 = 88 are
    // refused.
    for (int i = 0; i < 600; ++i) {
        emit(logger, i, LogLevel::info, Domain::srv, EventCode::STATS_SNAPSHOT, 0, 0, 0, "");
    }
    EXPECT_EQ(logger->dropped.load(), 88u);
    // A refused event still uses up its sequence number, unlike a filtered one.
    EXPECT_EQ(logger->seq_counter.load(), 600u);
    auto events = drain_events(*logger);
    ASSERT_EQ(events.size(), 512u);
    // The queue keeps the oldest events, 1 to 512, and refuses the newest; nothing already queued
    // is overwritten.
    EXPECT_EQ(events.front().seq, 1u);
    EXPECT_EQ(events.back().seq, 512u);

    // The queue was just drained, so the next refusal can only come from closing it. Such an event
    // is discarded without adding to the dropped count, which stays at 88.
    logger->queue->close();
    emit(logger, 1, LogLevel::info, Domain::srv, EventCode::SERVER_STOP, 0, 0, 0, "graceful");
    EXPECT_EQ(logger->dropped.load(), 88u);
    EXPECT_TRUE(drain_events(*logger).empty());
}

TEST_F(DiagTest, NullLoggerIsHarmless) {
    // Both an empty handle and a bare nullptr must be accepted by emit. Without a logger there is
    // no salt either, and the digest is then 0.
    emit(LoggerHandle{}, 1, LogLevel::error, Domain::srv, EventCode::SERVER_START, 0, 0, 0, "x");
    emit(nullptr, 1, LogLevel::error, Domain::srv, EventCode::SERVER_START, 0, 0, 0, "x");
    EXPECT_FALSE(would_emit(LoggerHandle{}, LogLevel::error));
    EXPECT_EQ(addr_digest(LoggerHandle{}, IpAddress::v4(1, 2, 3, 4)), 0u);
}

// Right-aligns the given bytes in the 16-byte address: six bytes start at index 10, one byte lands
// at index 15. The tail must not exceed 16 bytes, or the unsigned start index would wrap around.
IpAddress v6(std::initializer_list<std::uint8_t> tail) {
    IpAddress ip;
    ip.family = AddressFamily::ipv6;
    std::size_t i = 16 - tail.size();
    for (std::uint8_t b : tail) ip.bytes[i++] = b;
    return ip;
}

TEST_F(DiagTest, AddressDigestKnownAnswers) {
    // BLAKE2s-256 over label || salt 00..0f || family || address, computed independently.
    auto logger = make_logger(LogLevel::info, counting_salt());
    EXPECT_EQ(addr_digest(logger, IpAddress::v4(1, 2, 3, 4)), 0xd6bd0c89u);
    // This is the IPv4-mapped form of 1.2.3.4. It must not share the digest of the plain IPv4
    // address above, because the family and the address bytes are hashed as given, without
    // normalising.
    EXPECT_EQ(addr_digest(logger, v6({0xff, 0xff, 1, 2, 3, 4})), 0x0c6c15a7u);
    EXPECT_EQ(addr_digest(logger, v6({1})), 0x0f34354bu);
}

TEST_F(DiagTest, AddressDigestDependsOnSalt) {
    auto a = make_logger(LogLevel::info, counting_salt());
    DigestSalt other = counting_salt();
    // Flips a single bit in the last salt byte, 0f to 0e, so the test also fails if the end of the
    // salt is left out of the hash.
    other[15] ^= 1;
    auto b = make_logger(LogLevel::info, other);
    const IpAddress ip = IpAddress::v4(192, 0, 2, 7);
    EXPECT_EQ(addr_digest(a, ip), addr_digest(a, ip));
    EXPECT_NE(addr_digest(a, ip), addr_digest(b, ip));
}

}  // namespace
}  // namespace mirantel::diag
