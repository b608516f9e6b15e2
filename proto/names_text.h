// proto/names_text.h -- the Unicode text helpers behind names, the config reader and the
// command line: strict UTF-8, the White_Space property, trimming and full lower-casing.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirantel {

// Why a byte string is not UTF-8 and where the first bad sequence starts.
struct Utf8Error {
    std::size_t offset = 0;
    std::string description;   // e.g. "invalid UTF-8 sequence at byte offset 3"
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !find_utf8_error(bytes).has_value(); }

// Decodes one code point at `pos` (< text.size()) and advances `pos` past it; a byte that does
// not start a well-formed sequence reads as U+FFFD and advances by one.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// Removes White_Space from both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

// Full Unicode lower-casing of valid UTF-8, independent of any locale.
std::string to_lower(std::string_view text);

// Number of code points in valid UTF-8.
std::size_t code_point_count(std::string_view text) noexcept;

}  // namespace mirantel
