/*
 * Appends lines to one active file and renames it into a numbered set when the next line would
 * pass the size limit. write_line drives this: state_ none ignores the line, closed goes through
 * recover_closed first, and open writes directly after a possible roll_over. With more than one
 * file, a roll-over passes through the staging name, so one that stops halfway leaves its lines
 * where the next attempt finds them.
 */
#include "server/log_file.h"

#include <cerrno>
#include <utility>

namespace mirantel::logging {
namespace {

constexpr std::string_view rotation_failed = "WARN: log rotation failed (pausing file growth at cap): ";
constexpr std::string_view recovery_failed =
    "WARN: log rotation recovery failed (pausing file growth at cap): ";

// Stops at UINT64_MAX instead of wrapping: with y = 10, an x above UINT64_MAX - 10 gives
// UINT64_MAX. A wrapped sum would look small and slip under the size limit.
std::uint64_t add_saturating(std::uint64_t x, std::uint64_t y) noexcept {
    return x > UINT64_MAX - y ? UINT64_MAX : x + y;
}

platform::Error permission_denied(std::string_view text) {
    return platform::Error{EACCES, std::string(text)};
}

// Missing is fine for a file we are about to replace or drop.
bool ok_or_missing(const platform::Status& st) {
    return st.has_value() || platform::is_not_found(st.error());
}

}  // namespace

platform::Result<FileSink> FileSink::open(std::string dir, std::string base,
                                          std::uint64_t max_bytes, std::uint64_t file_count) {
    FileSink sink;
    sink.dir_ = std::move(dir);
    sink.base_ = std::move(base);
    sink.max_bytes_ = max_bytes;
    sink.file_count_ = file_count;
    if (auto st = sink.open_active(); !st) return st.error();
    return sink;
}

std::string FileSink::path_of(std::string_view suffix) const {
    std::string path = dir_;
    path.push_back('/');
    path.append(base_);
    path.append(suffix);
    return path;
}

std::string FileSink::numbered_path(std::uint64_t n) const {
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on `"." + to_string(n)`.
    std::string suffix(1, '.');
    suffix.append(std::to_string(n));
    suffix.append(".jsonl");
    return path_of(suffix);
}

platform::Status FileSink::open_active() {
    auto file = platform::open_append(active_path());
    if (!file) {
        const platform::Error& e = file.error();
        if (platform::is_link_refusal(e) || platform::is_not_regular(e)) {
            return permission_denied(refuse_log_file_text);
        }
        return platform::Error{e.code, active_path() + ": " + e.text};
    }
    auto length = file->size();
    if (!length) return length.error();
    // Members change only after both the open and the size query succeed. Counting from the
    // existing length makes a file kept from an earlier run roll at the same limit.
    handle_ = std::move(*file);
    size_ = *length;
    state_ = SinkState::open;
    return platform::Status::ok();
}

void FileSink::close() noexcept {
    handle_.close();
    if (state_ == SinkState::open) state_ = SinkState::closed;
}

// Moves the staging file (the active file, or one an interrupted roll-over left) to .1,
// shifting the older numbered files up and dropping the oldest.
platform::Status FileSink::move_staging_out() {
    const std::string staging = staging_path();
    auto kind = platform::path_kind(staging);
    if (!kind) return kind.error();
    // When a staging file is already waiting, the active file stays where it is: renaming it over
    // the staging file would destroy the lines held there.
    if (*kind == platform::PathKind::missing) {
        if (auto st = platform::rename_replace(active_path(), staging); !st) return st;
    } else if (*kind != platform::PathKind::regular) {
        return permission_denied(refuse_staging_text);
    }

    auto first = platform::path_kind(numbered_path(1));
    if (!first) return first.error();
    // With file_count_ 3, .2 is removed, .1 becomes .2 and staging becomes .1. Counting n down
    // keeps a rename from overwriting a file not yet moved.
    if (*first != platform::PathKind::missing) {
        if (auto st = platform::remove_file(numbered_path(file_count_ - 1)); !ok_or_missing(st)) return st;
        for (std::uint64_t n = file_count_ - 1; n >= 2; --n) {
            auto st = platform::rename_replace(numbered_path(n - 1), numbered_path(n));
            if (!ok_or_missing(st)) return st;
        }
    }
    return platform::rename_replace(staging, numbered_path(1));
}

platform::Status FileSink::roll_over() {
    // The sink is marked closed before any file is touched, so an early return below sends the
    // next write_line through recover_closed.
    handle_.close();
    state_ = SinkState::closed;
    if (file_count_ > 1) {
        if (auto st = move_staging_out(); !st) return st;
    } else if (auto st = platform::remove_file(active_path()); !ok_or_missing(st)) {
        return st;
    }
    size_ = 0;
    return open_active();
}

void FileSink::warn_once(const WarningSink& warn, std::string_view prefix, const platform::Error& e) {
    if (warned_) return;
    warned_ = true;
    if (!warn) return;
    std::string line(prefix);
    line.append(e.text);
    line.push_back('\n');
    warn(line);
}

// A closed sink comes back by reopening the active file, or, when a staging file is waiting,
// by finishing the roll-over that left it. False: the line is dropped for the file.
bool FileSink::recover_closed(const WarningSink& warn) {
    auto kind = platform::path_kind(staging_path());
    if (!kind) return false;
    // warned_ stays set here: after a failed rename the reopened file can still be full and lead
    // straight to another roll-over attempt, so clearing the flag could warn for every line.
    if (*kind == platform::PathKind::missing) return open_active().has_value();
    if (auto st = roll_over(); !st) {
        warn_once(warn, recovery_failed, st.error());
        return false;
    }
    warned_ = false;
    return true;
}

void FileSink::write_line(std::string_view line, const WarningSink& warn) {
    if (state_ == SinkState::none) return;
    if (state_ == SinkState::closed && !recover_closed(warn)) return;
    // With max_bytes_ 100 and size_ 90, a 10-byte line still fits and an 11-byte one rolls first.
    // An empty file takes even an oversized line, since rolling would gain no room.
    if (size_ != 0 && add_saturating(size_, line.size()) > max_bytes_) {
        if (auto st = roll_over(); !st) {
            warn_once(warn, rotation_failed, st.error());
            return;
        }
        warned_ = false;
    }
    if (!handle_.is_open()) return;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()),
                                              line.size());
    if (handle_.write_all(bytes)) size_ = add_saturating(size_, line.size());
}

}  // namespace mirantel::logging
