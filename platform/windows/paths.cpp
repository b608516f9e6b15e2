#include "platform/paths.h"

#include <algorithm>

namespace mirantel::platform {
namespace {

bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }

// "C:" and the like.
bool has_drive(std::string_view path) noexcept {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Length of the part no parent can be taken from: "C:\", "C:", "\", "\\server\share\".
std::size_t root_length(std::string_view path) noexcept {
    if (has_drive(path)) return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        std::size_t server_end = path.find_first_of("\\/", 2);
        if (server_end == std::string_view::npos) return path.size();
        std::size_t share_end = path.find_first_of("\\/", server_end + 1);
        return share_end == std::string_view::npos ? path.size() : share_end + 1;
    }
    return !path.empty() && is_separator(path[0]) ? 1 : 0;
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
    if (dir.empty() || root_length(name) > 0) return std::string(name);
    std::string out(dir);
    if (!is_separator(out.back()) && !(out.size() == 2 && has_drive(out))) out += '\\';
    out.append(name);
    return out;
}

std::optional<std::string> parent_directory(std::string_view path) {
    const std::size_t root = root_length(path);
    while (path.size() > root && path.size() > 1 && is_separator(path.back())) path.remove_suffix(1);
    if (path.empty() || path.size() <= root) return std::nullopt;
    std::size_t slash = path.find_last_of("\\/");
    if (slash == std::string_view::npos || slash + 1 < root) {
        // "C:name" lies in the drive's current folder.
        return root > 0 ? std::string(path.substr(0, root)) : std::string();
    }
    std::string_view parent = path.substr(0, std::max(slash, root));
    while (parent.size() > root && is_separator(parent.back())) parent.remove_suffix(1);
    if (parent.empty()) return std::string(path.substr(0, root));
    return std::string(parent);
}

}  // namespace mirantel::platform
