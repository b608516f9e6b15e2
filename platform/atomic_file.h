// platform/atomic_file.h -- creating a file all at once: readers never see it half written,
// and an existing file is never replaced.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/result.h"

namespace mirantel::platform {

// Writes `content` to the hidden temporary "<dir>/.<name>.tmp.<16 random lower-case hex
// digits>" (created new with `mode`), flushes it to stable storage, then renames it to `path`
// without replacing and flushes the directory. The temporary file is removed on every failure.
// Errors: is_already_exists(...) when `path` (or, by a one-in-2^64 chance, the temporary
// name) exists; the random source's error; any file-system error; EINVAL "path has no parent"
// for a path without a file name. `content` is not copied.
Status create_file_atomically(const std::string& path, std::span<const std::uint8_t> content, unsigned mode);

}  // namespace mirantel::platform
