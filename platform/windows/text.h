// platform/windows/text.h -- UTF-8 <-> UTF-16 at the Windows API boundary, and the last error.
// Internal to platform/.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace mirantel::platform {

// Invalid UTF-8 or UTF-16 becomes U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// GetLastError() as an Error (the system's message text).
Error last_error();

}  // namespace mirantel::platform
