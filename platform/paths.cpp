/*
 * Joins and splits paths purely as text, so "." and ".." are not resolved.
 */
#include "platform/paths.h"

namespace mirantel::platform {

std::string join_path(std::string_view dir, std::string_view name) {
    if (dir.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
    std::string out(dir);
    // Avoids a doubled slash: "/" and "a" give "/a".
    if (out.back() != '/') out += '/';
    out.append(name);
    return out;
}

std::optional<std::string> parent_directory(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are already gone, so "///" arrives here as "/".
    if (path.empty() || path == "/") return std::nullopt;
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    // An empty rest means the slash was the leading one, as in "/b", so the parent is the root.
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

}  // namespace mirantel::platform
