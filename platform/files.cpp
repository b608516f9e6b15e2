/*
 * Wraps Linux file calls so that a failed call comes back as an error made from errno. Opening for
 * reading, appending, creating or wiping goes through open_checked, which returns a File that owns
 * its descriptor and closes it when destroyed. The path functions keep no state between calls.
 * Where data or names must survive a crash, the order of write, flush, rename or unlink matters.
 */
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mirantel::platform {
namespace {

constexpr long fs_magic_msdos = 0x4d44;
constexpr long fs_magic_exfat = 0x2011BAB0;

Error not_regular_error() { return Error{error_not_regular, "not a regular file"}; }

// Opens with O_NOFOLLOW and checks by handle that the result is a regular file.
Result<File> open_checked(const std::string& path, int flags, unsigned mode) {
    // O_NONBLOCK keeps an open of a FIFO from waiting for a writer; it is cleared again below.
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        if (errno == ENXIO) return not_regular_error();   // FIFO without a reader, opened for writing
        return os_error(errno);
    }
    // File owns the descriptor from here, so the early returns below close it. Their error is
    // built from errno before that close runs.
    File file(fd);
    struct stat st{};
    // Asking the open descriptor, not the path, means the object checked is the one used, even if
    // the path is changed meanwhile.
    if (fstat(fd, &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return not_regular_error();
    // Only O_NONBLOCK is cleared; other status flags such as O_APPEND must stay.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return os_error(errno);
    return file;
}

// The result is never empty, so sync_directory can open it: "a" gives ".", "/a" gives "/", "/a/b"
// gives "/a".
std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool is_link_refusal(const Error& e) noexcept { return e.code == ELOOP; }
// Opening a directory for writing fails in open itself with EISDIR; opened for reading, it gets as
// far as the S_ISREG check. Both count as not regular.
bool is_not_regular(const Error& e) noexcept { return e.code == error_not_regular || e.code == EISDIR; }
bool is_not_found(const Error& e) noexcept { return e.code == ENOENT; }
bool is_already_exists(const Error& e) noexcept { return e.code == EEXIST; }

// The old descriptor is closed before the new one is taken. Without the self check, a self-move
// would close the file it is meant to keep.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = closed_file();
    }
    return *this;
}

File::~File() { close(); }

void File::close() noexcept {
    if (is_open()) ::close(fd_);
    fd_ = closed_file();
}

// Reads from the current position. With `max_bytes` 10 and 25 bytes left, the first read gets 25,
// `room` is 11, and the 11 bytes kept tell the caller that the limit was passed.
Result<std::vector<std::uint8_t>> File::read_up_to(std::size_t max_bytes) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[8192];
    while (out.size() <= max_bytes) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        std::size_t room = max_bytes + 1 - out.size();
        out.insert(out.end(), buf, buf + std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
    return out;
}

// read may return less than asked before the end, so the loop goes on; a result shorter than `out`
// therefore means the file ended.
Result<std::size_t> File::read_into(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// write may take only part of the bytes, so each round continues after those already taken. After
// an error, an unknown part of `bytes` may be in the file.
Status File::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return Status::ok();
}

Status File::write_all(const std::string& text) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Status File::sync() {
    if (fsync(fd_) != 0) return os_error(errno);
    return Status::ok();
}

Result<std::uint64_t> File::size() {
    struct stat st{};
    if (fstat(fd_, &st) != 0) return os_error(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

Result<File> open_read(const std::string& path) { return open_checked(path, O_RDONLY, 0); }

Result<File> open_append(const std::string& path, unsigned mode) {
    return open_checked(path, O_WRONLY | O_APPEND | O_CREAT, mode);
}

Result<File> create_new(const std::string& path, unsigned mode) {
    return open_checked(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

Status rename_no_replace(const std::string& from, const std::string& to) {
    // The kernel checks for an existing `to` and renames in one step, so no other process can
    // create the name in between.
    if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return os_error(errno);
        // The file system does not know the flag: a hard link refuses an existing name too.
        if (::link(from.c_str(), to.c_str()) != 0) return os_error(errno);
        ::unlink(from.c_str());
    }
    // An error from this flush comes after the rename took effect, so `to` may exist although the
    // call failed.
    return sync_directory(parent_of(to));
}

// Unlike rename_no_replace, this does not flush the directory; a caller that needs the new name to
// survive a crash calls sync_directory itself.
Status rename_replace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
    return Status::ok();
}

Status remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return os_error(errno);
    return Status::ok();
}

// Creates each prefix in turn: "/a/b" gives "/a", then "/a/b". Searching from `pos + 1` steps over
// a leading slash.
Status make_directories(const std::string& path) {
    if (path.empty()) return Error{ENOENT, "empty path"};
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty() || partial == "/") continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
    }
    struct stat st{};
    // mkdir also reports EEXIST when a plain file has the name, so the end result is checked here.
    // stat follows links, so a link to a directory is accepted.
    if (::stat(path.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode)) return Error{ENOTDIR, "Not a directory"};
    return Status::ok();
}

Result<PathKind> path_kind(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means a parent in the path is not a directory, so nothing can exist there.
        if (errno == ENOENT || errno == ENOTDIR) return PathKind::missing;
        return os_error(errno);
    }
    if (S_ISLNK(st.st_mode)) return PathKind::symlink;
    if (S_ISREG(st.st_mode)) return PathKind::regular;
    if (S_ISDIR(st.st_mode)) return PathKind::directory;
    return PathKind::other;
}

Result<FileSystemKind> file_system_kind(const std::string& path) {
    struct statfs sf{};
    if (::statfs(path.c_str(), &sf) != 0) return os_error(errno);
    if (static_cast<long>(sf.f_type) == fs_magic_msdos) return FileSystemKind::fat;
    if (static_cast<long>(sf.f_type) == fs_magic_exfat) return FileSystemKind::exfat;
    return FileSystemKind::other;
}

Status sync_directory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    int rc = fsync(fd);
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return os_error(err);
    return Status::ok();
}

Status wipe_and_remove(const std::string& path) {
    {
        // Opened without O_TRUNC, which would free the old blocks before they could be
        // overwritten. The inner scope closes the file before it is removed.
        auto file = open_checked(path, O_WRONLY, 0);
        if (!file) return file.error();
        auto size = file->size();
        if (!size) return size.error();
        static constexpr std::uint8_t zeros[4096] = {};
        // Goes in blocks of up to 4096: a file of 10,000 bytes gets 4096, 4096 and 1808 zeros.
        for (std::uint64_t left = *size; left > 0;) {
            const std::size_t n = left < sizeof zeros ? static_cast<std::size_t>(left) : sizeof zeros;
            if (Status w = file->write_all(std::span(zeros, n)); !w) return w;
            left -= n;
        }
        // Must come before the unlink: the kernel may drop unwritten pages of a removed file, and
        // the zeros would never reach the disk.
        if (Status synced = file->sync(); !synced) return synced;
    }
    return remove_file(path);
}

Result<std::vector<std::string>> list_directory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return os_error(errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return os_error(err);
    return names;
}

Result<std::int64_t> modified_time_us(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
    // Saturates: a file system may hold times far outside what microseconds in 64 bits can say.
    constexpr std::int64_t limit_s = std::numeric_limits<std::int64_t>::max() / 1'000'000 - 1;
    // The limit is one second below the largest that fits, which leaves room for the fraction
    // added next.
    const std::int64_t s = std::clamp<std::int64_t>(st.st_mtim.tv_sec, -limit_s, limit_s);
    // tv_nsec counts forward even before 1970: -1 s with 500,000,000 ns gives -500,000.
    return s * 1'000'000 + st.st_mtim.tv_nsec / 1000;
}

}  // namespace mirantel::platform
