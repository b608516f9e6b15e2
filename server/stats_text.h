// server/stats_text.h -- the text of the engine's statistics line, "v={} af={}" with the relayed
// voice frames and the rejected packets, in the event's 27-byte message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mirantel {

inline constexpr std::size_t stats_text_cap = 27;

struct StatsText {
    char bytes[stats_text_cap];
    std::size_t size = 0;
    std::string_view view() const noexcept { return {bytes, size}; }
};

// Both counters in full when they fit (together at most 21 digits). Otherwise no digit is cut
// off: each counter of more than 10 digits is written rounded down to 7 significant digits with
// its power of ten ("v=1844674e13"), so the line never shows a smaller number as if exact.
StatsText format_stats_text(std::uint64_t voice_frames, std::uint64_t rejected) noexcept;

}  // namespace mirantel
