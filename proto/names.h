// proto/names.h -- display names: refuses invisible, control and direction-changing
// characters, normalises (NFKC, white space) and bounds the size. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "proto/wire.h"

namespace mirantel {

inline constexpr std::size_t name_max_bytes = 32;   // UTF-8 bytes after normalisation
inline constexpr std::size_t name_max_chars = 24;   // code points after normalisation

// The normalised name, or InvalidName with one of:
//   "name contains forbidden control, zero-width, or bidi characters" (also for input that is
//   not UTF-8), "name must not be empty", "name exceeds 32 UTF-8 bytes",
//   "name exceeds 24 characters" -- checked in this order.
ProtoResult<std::string> validate_name(std::string_view name);

// A name someone else chose, made safe to show: forbidden code points removed (a byte that is
// not UTF-8 shows as U+FFFD), NFKC, white space trimmed and collapsed, then cut to at most
// `max_bytes` on a code point boundary. Empty when nothing showable is left.
std::string display_name(std::string_view raw, std::size_t max_bytes);

// True for the code points a name may never contain (checked before normalisation).
bool is_forbidden_name_code_point(char32_t cp) noexcept;

}  // namespace mirantel
