// platform/atomic_file.h -- creating a file all at once: readers never see it half written,
// and an existing file is never replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace mirantel::platform {

// Writes `content` to the hidden temporary "<dir>/.<name>.tmp.<16 random lower-case hex
// digits>" (created new with `mode`), flushes it to stable storage, then renames it to `path`
// without replacing and flushes the directory. The temporary file is removed on every failure.
// Errors: is_already_exists(...) when `path` (or, by a one-in-2^64 chance, the temporary
// name) exists; the random source's error; any file-system error; EINVAL "path has no parent"
// for a path without a file name. `content` is not copied.
Status create_file_atomically(const std::string& path, std::span<const std::uint8_t> content, unsigned mode);

// A temporary younger than this may be another process's write in flight.
inline constexpr std::int64_t stale_temporary_age_us = 60'000'000;

// Removes what interrupted create_file_atomically calls left in `dir` for any of `final_names`:
// regular files named ".<final name>.tmp.<16 lower-case hex digits>" last modified more than a
// minute before `now_wall_us` (wall-clock microseconds). Each one's bytes are overwritten before
// it is removed, since a key file's copy may be among them. Links, other names and younger
// files are left alone; a file that cannot be removed is skipped. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::string& dir, std::span<const std::string_view> final_names,
                                     std::int64_t now_wall_us);

}  // namespace mirantel::platform
