// server/key_file.h -- the server's long-term identity in <home>/miranteld.key: 64 bytes, the
// Ed25519 seed then the X25519 private key. Created once (atomically, owner-only), then only
// read. Called on the main thread during start-up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "server/identity.h"

namespace mirantel {

inline constexpr std::string_view key_file_name = "miranteld.key";
inline constexpr std::size_t key_file_len = 64;

struct LoadedKey {
    ServerIdentity identity;
    // Set when the volume keeps no per-file permissions (FAT32/exFAT): the key is readable by
    // anyone with the drive. Start-up goes on after printing it.
    std::optional<std::string> warning;
};

// Loads <home>/miranteld.key or, when it does not exist, creates it from fresh random bytes
// (mode 0600, never replacing a file another process created meanwhile: that file is then
// read). `home` must exist. Error texts: the system error; "refusing to read symlink/reparse
// point or non-regular key file"; "corrupt miranteld.key (expected 64 bytes)"; "key path has
// no parent". Every temporary copy of the secret bytes is wiped.
platform::Result<LoadedKey> load_or_create_key(const std::string& home);

}  // namespace mirantel
