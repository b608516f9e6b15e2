// daemon/data_home.h -- which directory holds config.json, miranteld.key and logs/, and whether
// the installation is portable. Nothing is created here.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "daemon/command_line.h"
#include "platform/result.h"

namespace mirantel::daemon {

inline constexpr std::string_view home_dir_name = "miranteld";          // under the per-user folder
inline constexpr std::string_view fallback_home = "miranteld-data";     // relative to the working dir
inline constexpr std::string_view portable_markers[] = {"config.json", "miranteld.toml", "miranteld.key"};

struct DataHome {
    std::string path;       // shown unchanged; relative paths stay relative
    bool portable = false;

    bool operator==(const DataHome&) const = default;
};

// What resolve_data_home asks of the outside world; tests pass their own.
struct HomeEnvironment {
    std::function<std::optional<std::string>(const char*)> env;
    std::function<platform::Result<std::string>()> executable_path;
    std::function<bool(const std::string&)> exists;
};

// The process's real environment, executable path and file system.
HomeEnvironment system_home_environment();

// First rule that applies: --home; --portable (the executable's directory); MIRANTEL_HOME when
// not blank; a marker file next to the executable (portable); the per-user folder
// (LOCALAPPDATA, else an absolute XDG_DATA_HOME, else HOME/.local/share, joined with
// "miranteld"); "miranteld-data". Errors only for --portable:
// "--portable failed to locate executable path: <error>",
// "--portable executable path has no parent directory".
platform::Result<DataHome> resolve_data_home(const CommandLineOptions& options, const HomeEnvironment& environment);

}  // namespace mirantel::daemon
