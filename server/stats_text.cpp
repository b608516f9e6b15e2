/*
 * Writes both counters into a fixed buffer without allocating. Whether to shorten is decided once
 * for the pair, before the first byte is written, which is what keeps the text within the buffer.
 */
#include "server/stats_text.h"

#include <charconv>
#include <cstring>

namespace mirantel {

namespace {

constexpr std::size_t digits_budget = stats_text_cap - 6;   // "v=" and " af=" take six bytes
constexpr std::size_t long_counter_digits = 10;            // beyond this a counter is shortened
constexpr std::size_t kept_digits = 7;                     // 7 digits, 'e' and a two-digit power fit in 10

std::size_t digits_of(std::uint64_t v) noexcept {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

char* put(char* at, std::string_view s) noexcept {
    std::memcpy(at, s.data(), s.size());
    return at + s.size();
}

// With `shorten`, 18446744073709551615 has 20 digits, so power is 13, the mantissa is 1844674 and
// the result "1844674e13" takes 10 bytes.
char* put_counter(char* at, char* end, std::uint64_t v, bool shorten) noexcept {
    const std::size_t digits = digits_of(v);
    if (!shorten || digits <= long_counter_digits) return std::to_chars(at, end, v).ptr;
    const std::size_t power = digits - kept_digits;
    std::uint64_t mantissa = v;
    for (std::size_t i = 0; i < power; ++i) mantissa /= 10;
    at = std::to_chars(at, end, mantissa).ptr;
    *at++ = 'e';
    return std::to_chars(at, end, power).ptr;
}

}  // namespace

StatsText format_stats_text(std::uint64_t voice_frames, std::uint64_t rejected) noexcept {
    StatsText text;
    char* const end = text.bytes + stats_text_cap;
    // Digits of 11 and 10 make 21 and stay in full. Two 20-digit counters are shortened to 10
    // bytes each, 26 with the labels.
    const bool shorten = digits_of(voice_frames) + digits_of(rejected) > digits_budget;
    char* at = put(text.bytes, "v=");
    at = put_counter(at, end, voice_frames, shorten);
    at = put(at, " af=");
    at = put_counter(at, end, rejected, shorten);
    text.size = static_cast<std::size_t>(at - text.bytes);
    return text;
}

}  // namespace mirantel
