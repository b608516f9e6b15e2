// client/room_labels.h -- rooms kept under a label, so a command names a room without the secret
// being typed again (or showing in the process list): rooms/LABEL.secret in the client's folder,
// owner-only. A label follows the server-name rules, so it can never leave the folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace mirantel::client {

inline constexpr std::string_view rooms_folder_name = "rooms";

// Keeps `secret` under `label`; an existing label is replaced only with `replace`.
platform::Status save_room(const std::string& dir, std::string_view label, const std::string& secret, bool replace);
// The secret kept under `label`; nullopt when there is none (or the label is not a valid one).
std::optional<std::string> load_room(const std::string& dir, std::string_view label);
// Every label, sorted.
std::vector<std::string> list_rooms(const std::string& dir);

}  // namespace mirantel::client
