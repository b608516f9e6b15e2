// server/log_file.h -- the writer's rolling JSON-lines files: <dir>/server.jsonl, rolled at
// 2 MiB into server.1.jsonl and server.2.jsonl through the staging name server.rotating.jsonl.
// Owned by the log writer thread alone (no locking).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/result.h"

namespace mirantel::logging {

inline constexpr std::uint64_t log_max_bytes = 2'097'152;
inline constexpr std::uint64_t log_file_count = 3;
inline constexpr std::string_view log_base_name = "server";

inline constexpr std::string_view refuse_log_file_text =
    "refusing to write log to symlink/reparse point or non-regular file";
inline constexpr std::string_view refuse_staging_text = "refusing symlink/reparse log staging file";

// Receives a warning line (already ending in LF) meant for standard error.
using WarningSink = std::function<void(const std::string&)>;

enum class SinkState { open, closed, none };

class FileSink {
public:
    // state none: no log file at all.
    FileSink() = default;
    FileSink(FileSink&&) noexcept = default;
    FileSink& operator=(FileSink&&) noexcept = default;

    // Opens (or creates) <dir>/<base>.jsonl for appending; the directory must exist. Refuses a
    // symbolic link or a non-regular file with refuse_log_file_text.
    static platform::Result<FileSink> open(std::string dir,
                                           std::string base = std::string(log_base_name),
                                           std::uint64_t max_bytes = log_max_bytes,
                                           std::uint64_t file_count = log_file_count);

    // Appends one line, rolling over first when it would push a non-empty file past max_bytes.
    // A failed roll-over warns once through `warn` and drops lines for the file until a later
    // attempt succeeds. Write errors lose the line silently.
    void write_line(std::string_view line, const WarningSink& warn);

    void close() noexcept;

    SinkState state() const noexcept { return state_; }
    std::uint64_t size() const noexcept { return size_; }
    bool warned() const noexcept { return warned_; }

    std::string path_of(std::string_view suffix) const;   // <dir>/<base><suffix>
    std::string active_path() const { return path_of(".jsonl"); }
    std::string staging_path() const { return path_of(".rotating.jsonl"); }
    std::string numbered_path(std::uint64_t n) const;

private:
    platform::Status open_active();
    platform::Status roll_over();
    platform::Status move_staging_out();
    bool recover_closed(const WarningSink& warn);
    void warn_once(const WarningSink& warn, std::string_view prefix, const platform::Error& e);

    SinkState state_ = SinkState::none;
    platform::File handle_;
    std::string dir_;
    std::string base_;
    std::uint64_t max_bytes_ = log_max_bytes;
    std::uint64_t file_count_ = log_file_count;
    std::uint64_t size_ = 0;
    bool warned_ = false;
};

}  // namespace mirantel::logging
