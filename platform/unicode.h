// platform/unicode.h -- the Unicode operations the name rules need, from the system's own
// Unicode support: ICU on Linux, the normaliser and the invariant locale's case mapping on Windows.
#pragma once

#include <string>
#include <string_view>

namespace mirantel::platform {

// NFKC of the UTF-8 text `in` into `out`; false when the system's normaliser cannot run.
bool nfkc(std::string_view in, std::string& out);

// Unicode's White_Space property.
bool is_white_space(char32_t cp) noexcept;

// Lower case of the root (invariant) locale, with Unicode's final-sigma rule.
std::string to_lower(std::string_view text);

}  // namespace mirantel::platform
