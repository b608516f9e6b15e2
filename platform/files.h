// platform/files.h -- the file operations of the config, key and log code.
// Every open refuses to follow a final symbolic link and checks the file type by handle.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace mirantel::platform {

// Error codes of our own (negative, never an errno value).
inline constexpr int error_not_regular = -1001;   // a directory, device, FIFO, socket...

bool is_link_refusal(const Error& e) noexcept;     // the final path component is a symbolic link
bool is_not_regular(const Error& e) noexcept;
bool is_not_found(const Error& e) noexcept;
bool is_already_exists(const Error& e) noexcept;

// The OS's file handle: a Windows HANDLE or a descriptor.
#ifdef _WIN32
using NativeFile = void*;
#else
using NativeFile = int;
#endif

// An open file; move-only, closed on destruction.
class File {
public:
    File() = default;
    explicit File(NativeFile fd) noexcept : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = closed_file(); }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const noexcept { return fd_ != closed_file(); }
    void close() noexcept;

    // Reads the whole file, at most `max_bytes` + 1 bytes so a caller can tell "too large".
    Result<std::vector<std::uint8_t>> read_up_to(std::size_t max_bytes);
    // Reads until `out` is full or the file ends; returns the bytes read. Nothing is buffered
    // anywhere else, so secret bytes read this way live only in `out`.
    Result<std::size_t> read_into(std::span<std::uint8_t> out);
    Status write_all(std::span<const std::uint8_t> bytes);
    Status write_all(const std::string& text);
    Status sync();
    Result<std::uint64_t> size();

private:
#ifdef _WIN32
    // INVALID_HANDLE_VALUE
    static NativeFile closed_file() noexcept { return reinterpret_cast<NativeFile>(~std::uintptr_t{0}); }
#else
    static constexpr NativeFile closed_file() noexcept { return -1; }
#endif
    NativeFile fd_ = closed_file();
};

// Opens an existing regular file for reading. Refuses links and non-regular files (a FIFO
// never blocks the open).
Result<File> open_read(const std::string& path);

// Opens or creates (with `mode`) a regular file for appending.
Result<File> open_append(const std::string& path, unsigned mode = 0644);

// Creates a new file that must not exist yet, with `mode` (e.g. 0600 for secrets).
Result<File> create_new(const std::string& path, unsigned mode);

// Renames without replacing an existing `to` (is_already_exists then), then flushes the
// directory so the new name survives a crash.
Status rename_no_replace(const std::string& from, const std::string& to);

// Renames over an existing `to`.
Status rename_replace(const std::string& from, const std::string& to);

Status remove_file(const std::string& path);

// Overwrites a regular file's bytes with zeros and flushes them, then removes it, so that a
// secret it held does not linger in freed blocks of the file system cache. Refuses links and
// non-regular files.
Status wipe_and_remove(const std::string& path);

// Names of the entries of directory `path`, without "." and "..", in no particular order.
Result<std::vector<std::string>> list_directory(const std::string& path);

// Last modification time of what is at `path` (a final link itself), in wall-clock
// microseconds since 1970-01-01 UTC.
Result<std::int64_t> modified_time_us(const std::string& path);

// Creates `path` and its missing parents (mode 0700 for new folders). An existing directory is fine.
Status make_directories(const std::string& path);

enum class PathKind { missing, regular, directory, symlink, other };
// What is at `path`, without following a final link.
Result<PathKind> path_kind(const std::string& path);

enum class FileSystemKind { other, fat, exfat };
// The kind of file system holding `path`.
Result<FileSystemKind> file_system_kind(const std::string& path);

// Flushes a directory's entries to disk.
Status sync_directory(const std::string& path);

}  // namespace mirantel::platform
