/*
 * Pins down how names and key fingerprints become text: which names are refused and with which
 * message, how UTF-8 is checked and decoded, how a fingerprint reads, and how a name is cleaned
 * for display. Most tests are tables, with an input and its expected result in each row and one
 * loop over them. The emoji order checked here also decides the expected fingerprint texts, so a
 * change to that table breaks both tests.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/names.h"
#include "proto/names_fingerprint.h"
#include "proto/names_text.h"

namespace mirantel {
namespace {

constexpr const char* forbidden = "name contains forbidden control, zero-width, or bidi characters";
constexpr const char* empty = "name must not be empty";
constexpr const char* too_many_bytes = "name exceeds 32 UTF-8 bytes";
constexpr const char* too_many_chars = "name exceeds 24 characters";

// Uses the project's own append_utf8, so inputs and expected values share its encoding; the UTF-8
// validation rows spell out raw bytes instead.
std::string utf8(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) append_utf8(out, c);
    return out;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct NameCase {
    const char* label;
    std::string input;
    std::string normalised;   // expected result when error is null
    const char* error;
};

// The rows fix the order of the steps as well as their results. A leading tab is refused although
// trimming would have removed it, so the forbidden check comes first. The limits apply to the
// normalised text, and bytes are checked before characters: 33 letters break both limits and
// report bytes.
TEST(ValidateName, NormalisesOrRefusesWithTheRightMessage) {
    const std::string fullwidth_a = utf8(U"\uFF21");
    // The exact-limit row is 16 ASCII bytes plus 8 two-byte letters: 32 bytes in 24 characters.
    // The row after it has 15 plus 9 times 2, so 33 bytes in the same 24 characters, and only the
    // byte limit can refuse it.
    const std::vector<NameCase> cases = {
        {"plain", "Base Camp", "Base Camp", nullptr},
        {"white space trimmed and collapsed", "  Base" + utf8(U"\u3000") + " Camp  ", "Base Camp", nullptr},
        {"runs of mixed white space become one space", "a" + utf8(U"\u00A0\u2003 ") + "b", "a b", nullptr},
        {"zero-width joiner inside an emoji sequence", utf8(U"\U0001F468\u200D\U0001F469"), "", forbidden},
        {"trailing emoji presentation selector allowed", "Camp " + utf8(U"\u2600\uFE0F"), "Camp " + utf8(U"\u2600\uFE0F"), nullptr},
        {"variation selector 15 refused", "x" + utf8(U"\uFE0E"), "", forbidden},
        {"tab refused before trimming", "\tCamp", "", forbidden},
        {"newline", "a\nb", "", forbidden},
        {"DEL", "a\x7f", "", forbidden},
        {"C1 control", "a" + utf8(U"\u0085"), "", forbidden},
        {"soft hyphen", "a" + utf8(U"\u00AD") + "b", "", forbidden},
        {"right-to-left override", "a" + utf8(U"\u202E") + "b", "", forbidden},
        {"bidi isolate", utf8(U"\u2066") + "a", "", forbidden},
        {"line separator (also white space)", "a" + utf8(U"\u2028") + "b", "", forbidden},
        {"Hangul filler", utf8(U"\u3164"), "", forbidden},
        {"byte order mark", utf8(U"\uFEFF") + "a", "", forbidden},
        {"tag character", "a" + utf8(U"\U000E0041"), "", forbidden},
        {"variation selector 17", "a" + utf8(U"\U000E0100"), "", forbidden},
        {"musical format character", "a" + utf8(U"\U0001D173"), "", forbidden},
        {"not UTF-8", "a\xff", "", forbidden},
        {"full-width letters become ASCII", repeat(fullwidth_a, 3), "AAA", nullptr},
        {"24 full-width letters fit after NFKC", repeat(fullwidth_a, 24), std::string(24, 'A'), nullptr},
        {"ligature expands under NFKC", utf8(U"\uFB01") + "re", "fire", nullptr},
        {"Hangul jamo compose", utf8(U"\u1100\u1161"), utf8(U"\uAC00"), nullptr},
        {"only spaces", "    ", "", empty},
        {"empty", "", "", empty},
        {"ideographic space only", utf8(U"\u3000\u3000"), "", empty},
        {"11 three-byte characters", repeat(utf8(U"\u65E5"), 11), "", too_many_bytes},
        {"bytes checked before characters", repeat("a", 33), "", too_many_bytes},
        {"32 bytes and 24 characters exactly", repeat("ab", 8) + repeat(utf8(U"\u00E9"), 8), repeat("ab", 8) + repeat(utf8(U"\u00E9"), 8), nullptr},
        {"33 bytes in 24 characters", repeat("ab", 7) + "a" + repeat(utf8(U"\u00E9"), 9), "", too_many_bytes},
        {"25 ASCII letters", repeat("a", 25), "", too_many_chars},
        {"24 ASCII letters", repeat("a", 24), repeat("a", 24), nullptr},
        {"limits apply after collapsing", "  " + repeat("a", 12) + "    " + repeat("b", 11) + "  ", repeat("a", 12) + " " + repeat("b", 11), nullptr},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = validate_name(c.input);
        if (c.error == nullptr) {
            // ASSERT, because the next line dereferences the result. The streamed error is
            // evaluated only on failure, when there is an error to read.
            ASSERT_TRUE(result) << to_string(result.error());
            EXPECT_EQ(*result, c.normalised);
        } else {
            ASSERT_FALSE(result) << *result;
            EXPECT_EQ(result.error().kind, ProtocolErrorKind::InvalidName);
            EXPECT_STREQ(result.error().message, c.error);
        }
    }
}

TEST(ValidateName, ErrorTextFormNamesTheVariant) {
    auto result = validate_name("   ");
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "InvalidName(\"name must not be empty\")");
}

TEST(ValidateName, EveryForbiddenRangeEdgeIsRefusedAndItsNeighboursAreNot) {
    const std::vector<std::pair<char32_t, char32_t>> ranges = {
        {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},
        {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x2029},
        {0x202A, 0x202E}, {0x2060, 0x2069}, {0x206A, 0x206F}, {0x2800, 0x2800}, {0x3164, 0x3164},
        {0xFE00, 0xFE0E}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF9, 0xFFFB}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
    };
    // Some ranges touch, so a neighbour can itself be forbidden: 0x2069 + 1 is 0x206A, the start
    // of the next range. Looking neighbours up in this set gives the right expectation either way,
    // but only if it is filled completely before the second loop starts.
    std::set<char32_t> inside;
    for (auto [first, last] : ranges) {
        EXPECT_TRUE(is_forbidden_name_code_point(first)) << std::hex << std::uint32_t{first};
        EXPECT_TRUE(is_forbidden_name_code_point(last)) << std::hex << std::uint32_t{last};
        for (char32_t c = first; c <= last; ++c) inside.insert(c);
    }
    for (auto [first, last] : ranges) {
        for (char32_t c : {first - 1, last + 1}) {
            // For the range that starts at 0, first - 1 wraps to 0xFFFFFFFF, which is no code
            // point, so that side is skipped.
            if (first == 0 && c == first - 1) continue;
            EXPECT_EQ(is_forbidden_name_code_point(c), inside.count(c) == 1) << std::hex << std::uint32_t{c};
        }
    }
    EXPECT_FALSE(is_forbidden_name_code_point(0xFE0F));
    EXPECT_FALSE(is_forbidden_name_code_point(0x200A));   // hair space: white space, not forbidden
}

TEST(NamesText, Utf8ValidationFindsTheFirstBadSequence) {
    struct Case {
        std::string bytes;
        std::optional<std::size_t> bad_offset;
    };
    // The offset marks where the bad sequence starts, not the byte that spoils it: in the
    // surrogate row 0xA0 at index 2 makes the sequence wrong, yet the answer is 1.
    const std::vector<Case> cases = {
        {"plain", std::nullopt},
        {"\xC3\xA9\xE2\x80\xA2\xF0\x9F\x90\xB6", std::nullopt},   // 2, 3 and 4 byte forms
        {"ab\x80", 2},                                           // lone continuation byte
        {"a\xC0\xAF", 1},                                        // overlong '/'
        {"\xE0\x80\xAF", 0},                                     // overlong three-byte form
        {"x\xED\xA0\x80", 1},                                    // UTF-16 surrogate D800
        {"\xF4\x90\x80\x80", 0},                                 // above U+10FFFF
        {"ok\xE2\x80", 2},                                       // cut short at the end
        {"\xF5\x80\x80\x80", 0},
    };
    for (const Case& c : cases) {
        auto error = find_utf8_error(c.bytes);
        EXPECT_EQ(error.has_value(), c.bad_offset.has_value()) << c.bytes;
        if (error && c.bad_offset) {
            EXPECT_EQ(error->offset, *c.bad_offset);
        }
    }
}

// Malformed input yields U+FFFD and moves pos by one byte, not by the four the lead announces. So
// pos stays inside the two-byte string, and a caller's decoding loop still makes progress.
TEST(NamesText, NextCodePointNeverReadsPastTheEnd) {
    std::string cut = "\xF0\x9F";   // a four-byte lead with only one continuation byte
    std::size_t pos = 0;
    EXPECT_EQ(std::uint32_t{next_code_point(cut, pos)}, 0xFFFDu);
    EXPECT_EQ(pos, 1u);
}

TEST(NamesText, TrimAndLowerCaseFollowUnicode) {
    // Only the ends are trimmed, so the space between a and b stays. U+2029 counts as white space
    // here although it is also in the forbidden ranges above.
    EXPECT_EQ(trim_white_space(utf8(U"\u3000 a b\u00A0\u2029")), "a b");
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(to_lower("JSON"), "json");
    // Final sigma: the last letter of a word lower-cases to U+03C2.
    EXPECT_EQ(to_lower(utf8(U"\u03A3\u0391\u03A3")), utf8(U"\u03C3\u03B1\u03C2"));
    EXPECT_EQ(to_lower(utf8(U"\u00C9")), utf8(U"\u00E9"));
}

TEST(EmojiTable, HasSixtyFourDistinctEntriesAsListed) {
    std::set<std::string_view> distinct(EMOJI_TABLE.begin(), EMOJI_TABLE.end());
    EXPECT_EQ(distinct.size(), 64u);
    for (std::string_view e : EMOJI_TABLE) EXPECT_TRUE(is_valid_utf8(e)) << e;
    EXPECT_EQ(EMOJI_TABLE[0], utf8(U"\U0001F436"));
    EXPECT_EQ(EMOJI_TABLE[31], utf8(U"\U0001F319"));
    // This entry and the next three checked are a symbol plus U+FE0F, six bytes in all. The
    // entries in the last loop are three bytes long, so they carry no selector.
    EXPECT_EQ(EMOJI_TABLE[32], utf8(U"\u2600\uFE0F"));
    EXPECT_EQ(EMOJI_TABLE[37], utf8(U"\u2744\uFE0F"));
    EXPECT_EQ(EMOJI_TABLE[43], utf8(U"\u2708\uFE0F"));
    EXPECT_EQ(EMOJI_TABLE[61], utf8(U"\u270F\uFE0F"));
    EXPECT_EQ(EMOJI_TABLE[63], utf8(U"\U0001F48E"));
    for (int i : {33, 38, 42, 47, 56}) EXPECT_EQ(EMOJI_TABLE[i].size(), 3u) << i;   // single BMP symbols
}

// The expected texts are worked out from the head alone, so a formatter that read the filler as
// well would not match them.
crypto::Digest32 digest_with(std::array<std::uint8_t, 8> head) {
    crypto::Digest32 d{};
    for (std::size_t i = 0; i < head.size(); ++i) d[i] = head[i];
    for (std::size_t i = 8; i < d.size(); ++i) d[i] = 0xAA;   // must not matter
    return d;
}

TEST(FingerprintText, EmojisAndDigitsComeFromTheFirstEightBytes) {
    const std::string bullet = " " + utf8(U"\u2022") + " ";
    struct Case {
        std::array<std::uint8_t, 8> head;
        std::string expected;
    };
    // Each of the first four bytes picks an emoji by its value modulo 64: 64 gives entry 0, 65
    // entry 1, 127 and 255 both entry 63. The next four form a big-endian number, taken modulo
    // 1000000 and padded to six digits, so 5 shows as 000-005.
    const std::vector<Case> cases = {
        {{0, 1, 2, 3, 0, 0, 0, 5},
         utf8(U"\U0001F436 \U0001F431 \U0001F98A \U0001F43B") + bullet + "000-005"},
        // 999999 = 0x000F423F
        {{64, 65, 127, 255, 0x00, 0x0F, 0x42, 0x3F},
         utf8(U"\U0001F436 \U0001F431 \U0001F48E \U0001F48E") + bullet + "999-999"},
        // 1000000 wraps to 0; 0xFFFFFFFF mod 1000000 = 967295
        {{32, 37, 43, 61, 0x00, 0x0F, 0x42, 0x40},
         utf8(U"\u2600\uFE0F \u2744\uFE0F \u2708\uFE0F \u270F\uFE0F") + bullet + "000-000"},
        {{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         utf8(U"\U0001F436 \U0001F436 \U0001F436 \U0001F436") + bullet + "967-295"},
        // 42007 = 0x0000A417
        {{0, 0, 0, 0, 0x00, 0x00, 0xA4, 0x17},
         utf8(U"\U0001F436 \U0001F436 \U0001F436 \U0001F436") + bullet + "042-007"},
    };
    for (const Case& c : cases) EXPECT_EQ(fingerprint_text(digest_with(c.head)), c.expected);
}

TEST(ServerFingerprint, HashesLabelThenEd25519ThenX25519) {
    ASSERT_TRUE(crypto::crypto_init());
    crypto::Key32 ed{}, x{};
    for (std::size_t i = 0; i < 32; ++i) {
        // ed holds 0x00 to 0x1F and x only values from 0xE0 up, so the keys share no byte and
        // swapping them must change the hashed input.
        ed[i] = static_cast<std::uint8_t>(i);
        x[i] = static_cast<std::uint8_t>(0xF0 ^ i);
    }
    std::vector<std::uint8_t> input(server_fingerprint_label.begin(), server_fingerprint_label.end());
    ASSERT_EQ(input.size(), 10u);
    // The parts are joined without separators: 10 + 32 + 32 = 74 bytes.
    input.insert(input.end(), ed.begin(), ed.end());
    input.insert(input.end(), x.begin(), x.end());
    crypto::Digest32 expected{};
    ASSERT_TRUE(crypto::blake2b(expected, input));
    EXPECT_EQ(server_fingerprint(ed, x), expected);
    EXPECT_NE(server_fingerprint(x, ed), expected);   // the order of the keys matters
}

}  // namespace
}  // namespace mirantel

TEST(DisplayName, CleansWhatOthersChoseInsteadOfRefusingIt) {
    struct Case {
        const char* what;
        std::string raw;
        std::size_t max_bytes;
        std::string shown;
    };
    // The limit counts UTF-8 bytes. Three two-byte letters need 6, so a limit of 5 leaves two
    // letters, 4 bytes, and not half a letter. With a limit of 3, "ab cd" is first cut to "ab "
    // and then loses the space. Of the terminal escape only the control byte 0x1B goes; its
    // printable rest stays.
    const Case cases[] = {
        {"plain", "Ana", 64, "Ana"},
        {"controls and bidi removed", "A\x1b[31mn\u202Ea\n", 64, "A[31mna"},
        {"full-width folded", "\uFF21\uFF22", 64, "AB"},
        {"white space collapsed", "  Base\u3000 Camp  ", 64, "Base Camp"},
        {"cut on a code point boundary", "\u00E9\u00E9\u00E9", 5, "\u00E9\u00E9"},
        {"not UTF-8 shows the replacement", std::string("a\xff"), 64, "a\uFFFD"},
        {"nothing showable", "\u200B\t", 64, ""},
        {"no trailing space after the cut", "ab cd", 3, "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(mirantel::display_name(c.raw, c.max_bytes), c.shown) << c.what;
}
