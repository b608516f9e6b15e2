/*
 * Checks, decodes and encodes UTF-8 by hand, and hands White_Space tests and lower-casing to the
 * platform layer. The strict check and the decoder share the same lead-byte and second-byte tests,
 * so they agree on what is well formed but react differently: the check stops with an offset and a
 * reason, while the decoder yields U+FFFD and carries on. Trimming steps through the text with
 * that decoder. No state is kept between calls.
 */
#include "proto/names_text.h"

#include "platform/unicode.h"

namespace mirantel {
namespace {

// Length of the sequence a lead byte announces, 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) noexcept {
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only encode values below 0x80, which would be
    // overlong. Above F4, every value would lie past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The allowed range of the second byte; it narrows for E0, ED, F0 and F4 to exclude overlong
// forms, surrogates and values above U+10FFFF.
bool second_byte_ok(unsigned char lead, unsigned char b) noexcept {
    switch (lead) {
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        // ED A0 80 would decode to U+D800, the first surrogate, so the second byte stops at 9F.
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return b >= 0x80 && b <= 0xBF;
    }
}

Utf8Error make_error(std::size_t offset, bool incomplete) {
    return Utf8Error{offset, std::string(incomplete ? "incomplete" : "invalid") + " UTF-8 sequence at byte offset " +
                                 std::to_string(offset)};
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t len = sequence_length(lead);
        if (len == 0) return make_error(i, false);
        for (std::size_t k = 1; k < len; ++k) {
            // Running out of input counts as incomplete only if the bytes so far fit: E2 80 at the
            // end is incomplete, E2 28 is invalid. The offset is that of the lead byte in both
            // cases.
            if (i + k >= bytes.size()) return make_error(i, true);
            auto b = static_cast<unsigned char>(bytes[i + k]);
            bool ok = k == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
            if (!ok) return make_error(i, false);
        }
        i += len;
    }
    return std::nullopt;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
    auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t len = sequence_length(lead);
    if (len == 1) {
        ++pos;
        return lead;
    }
    // Never read past the end or through a broken sequence, even when the precondition is
    // not met: such a byte reads as U+FFFD.
    bool ok = len != 0 && pos + len <= text.size() && second_byte_ok(lead, static_cast<unsigned char>(text[pos + 1]));
    // The second byte was tested above, so this starts at the third. Testing `ok` first keeps the
    // loop from reading past the end when the sequence is cut short.
    for (std::size_t k = 2; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[pos + k]) & 0xC0) == 0x80;
    if (!ok) {
        ++pos;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // E2 80 A2 starts as 2, becomes 0x80, then 0x2022.
    char32_t cp = lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    pos += len;
    return cp;
}

// Surrogates and values above U+10FFFF are not filtered here, so the caller must pass a scalar
// value. U+00E9 takes the second branch and becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_white_space(char32_t cp) noexcept { return platform::is_white_space(cp); }

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_code_point(text, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        // `end` moves only past a code point that is not white space, so inner spaces stay and a
        // trailing run is dropped. Text of white space alone leaves `begin` at the end and gives
        // an empty view.
        if (!is_white_space(next_code_point(text, pos))) end = pos;
    }
    return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) { return platform::to_lower(text); }

std::size_t code_point_count(std::string_view text) noexcept {
    std::size_t n = 0;
    for (char c : text) {
        // Continuation bytes have the form 10xxxxxx; counting the others counts one lead byte per
        // code point.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace mirantel
