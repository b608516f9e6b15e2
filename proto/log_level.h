// proto/log_level.h -- the small enumerations shared by the command line, the config file and
// the diagnostics. Text forms, letters and the level parser are declared in proto/diag.h.
#pragma once

#include <cstdint>

namespace mirantel {

enum class LogLevel : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };
enum class LogFormat : std::uint8_t { text = 0, json = 1 };
enum class AdvertiseMode : std::uint8_t { automatic = 0, on = 1, off = 2 };   // "auto", "on", "off"

}  // namespace mirantel
