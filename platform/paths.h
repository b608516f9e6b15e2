// platform/paths.h -- joining and splitting file-system paths the way this platform spells them.
// Pure string work; nothing is looked up on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirantel::platform {

// The characters that end a path component on this platform.
#ifdef _WIN32
inline constexpr std::string_view path_separators = "\\/";
#else
inline constexpr std::string_view path_separators = "/";
#endif

// `dir` joined with `name`: `name` alone when `dir` is empty or `name` is absolute.
std::string join_path(std::string_view dir, std::string_view name);

// The directory part of `path`: "a/b" -> "a", "b" -> "" (the current directory), "/b" -> "/".
// nullopt for "" and "/", which have none.
std::optional<std::string> parent_directory(std::string_view path);

}  // namespace mirantel::platform
