// proto/diag_utf8.h -- the small UTF-8 reader shared by the event message copy and the JSON
// escaper. Internal to the diagnostics code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mirantel::diag::utf8 {

inline constexpr char32_t replacement = 0xFFFD;
inline constexpr char replacement_bytes[] = "\xEF\xBF\xBD";

struct Char {
    char32_t cp;            // the code point, or U+FFFD for a malformed byte
    std::uint8_t len;       // bytes it takes in the input (1 for a malformed byte)
    bool valid;
};

// Reads the character at text[pos] (pos < text.size()). Overlong forms, surrogates, values
// above U+10FFFF and cut sequences are malformed; each malformed byte is read on its own.
inline Char read(std::string_view text, std::size_t pos) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return {replacement, 1, false};
    if (text.size() - pos < len) return {replacement, 1, false};
    for (std::size_t i = 1; i < len; ++i) {
        const std::uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return {replacement, 1, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {replacement, 1, false};
    return {cp, static_cast<std::uint8_t>(len), true};
}

// Control characters C0, DEL and C1, and the two Unicode line/paragraph separators: the
// characters that may not reach a log line as they are.
inline bool is_line_breaking(char32_t cp) noexcept {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace mirantel::diag::utf8
