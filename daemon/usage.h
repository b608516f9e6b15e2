// daemon/usage.h -- the fixed usage text printed by --help.
#pragma once

#include <string_view>

namespace mirantel::daemon {

// Printed unchanged to standard output (1292 bytes, ending in a newline).
extern const std::string_view usage_text;

}  // namespace mirantel::daemon
