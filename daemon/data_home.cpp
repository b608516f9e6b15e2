/*
 * Picks the server's home directory by trying a fixed list of sources and returning at the first
 * that gives one; only a --portable request that cannot be met ends in an error. The environment,
 * the executable's path and the file system are reached through the callbacks in HomeEnvironment,
 * so the same rules can run against made-up surroundings. The chosen directory is neither created
 * nor checked for existence.
 */
#include "daemon/data_home.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "proto/names_text.h"

namespace mirantel::daemon {
namespace {

// An environment value that is set and is UTF-8 text.
std::optional<std::string> text_variable(const HomeEnvironment& environment, const char* name) {
    auto value = environment.env(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// The directory of the running executable, when it can be found and has one.
std::optional<std::string> executable_dir(const HomeEnvironment& environment) {
    auto exe = environment.executable_path();
    // The lookup error is dropped because the marker search is optional; the --portable branch
    // asks for the path itself so that it can report the error.
    if (!exe) return std::nullopt;
    auto dir = platform::parent_directory(*exe);
    if (!dir || dir->empty()) return std::nullopt;
    return dir;
}

// The per-user data folder of this platform, joined with our directory name.
std::optional<std::string> per_user_home(const HomeEnvironment& environment) {
    if (auto local = text_variable(environment, "LOCALAPPDATA")) return platform::join_path(*local, home_dir_name);
    // A relative value such as "data" is passed over, and HOME is tried next.
    if (auto xdg = text_variable(environment, "XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return platform::join_path(*xdg, home_dir_name);
    }
    if (auto home = text_variable(environment, "HOME"); home && !home->empty()) {
        return platform::join_path(platform::join_path(*home, ".local/share"), home_dir_name);
    }
    return std::nullopt;
}

}  // namespace

HomeEnvironment system_home_environment() {
    return HomeEnvironment{
        [](const char* name) { return platform::env(name); },
        [] { return platform::executable_path(); },
        [](const std::string& path) {
            // A lookup that fails counts as absent, so it cannot make the installation portable.
            auto kind = platform::path_kind(path);
            return kind && *kind != platform::PathKind::missing;
        },
    };
}

platform::Result<DataHome> resolve_data_home(const CommandLineOptions& options, const HomeEnvironment& environment) {
    if (options.home) return DataHome{*options.home, false};

    if (options.portable) {
        auto exe = environment.executable_path();
        if (!exe) return platform::Error{0, "--portable failed to locate executable path: " + exe.error().text};
        auto dir = platform::parent_directory(*exe);
        if (!dir || dir->empty()) return platform::Error{0, "--portable executable path has no parent directory"};
        return DataHome{*dir, true};
    }

    // Only the test uses the trimmed text: a value of two spaces counts as unset, while " /srv/x"
    // is kept with its leading space.
    if (auto home = text_variable(environment, "MIRANTEL_HOME"); home && !trim_white_space(*home).empty()) {
        return DataHome{*home, false};
    }

    if (auto dir = executable_dir(environment)) {
        for (std::string_view marker : portable_markers) {
            if (environment.exists(platform::join_path(*dir, marker))) return DataHome{*dir, true};
        }
    }

    if (auto per_user = per_user_home(environment)) return DataHome{*per_user, false};
    return DataHome{std::string(fallback_home), false};
}

}  // namespace mirantel::daemon
