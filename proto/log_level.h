// proto/log_level.h -- the diagnostic levels, shared by the command line, the config file and
// the diagnostics. Text forms, letters and the level parser are declared in proto/diag.h.
#pragma once

#include <cstdint>

namespace mirantel {

enum class LogLevel : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

}  // namespace mirantel
