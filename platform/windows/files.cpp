#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "platform/paths.h"
#include "platform/windows/text.h"

namespace mirantel::platform {
namespace {

// Our own code for "the final component is a reparse point" (negative, never a system code).
constexpr int error_reparse_point = -1002;

// 1601-01-01 to 1970-01-01 in 100-ns units.
constexpr std::int64_t unix_epoch_100ns = 116'444'736'000'000'000;

Error not_regular_error() { return Error{error_not_regular, "not a regular file"}; }
Error reparse_point_error() { return Error{error_reparse_point, "the file is a symbolic link or reparse point"}; }

HANDLE handle_of(NativeFile f) noexcept { return static_cast<HANDLE>(f); }

// The one-entry access list of a secret: the current user may do everything, nobody else
// anything, and nothing is inherited from the folder. Owns what the descriptor points to.
class OwnerOnlySecurity {
public:
    Status build() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return last_error();
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        const BOOL ok = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        const Error failure = last_error();
        CloseHandle(token);
        if (!ok) return failure;
        EXPLICIT_ACCESSW entry{};
        entry.grfAccessPermissions = GENERIC_ALL;
        entry.grfAccessMode = SET_ACCESS;
        entry.grfInheritance = NO_INHERITANCE;
        entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
        entry.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid);
        if (DWORD rc = SetEntriesInAclW(1, &entry, nullptr, &acl_); rc != ERROR_SUCCESS) {
            return os_error(static_cast<int>(rc));
        }
        if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl_, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return last_error();
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        return Status::ok();
    }
    ~OwnerOnlySecurity() {
        if (acl_ != nullptr) LocalFree(acl_);
    }
    SECURITY_ATTRIBUTES* attributes() noexcept { return &attributes_; }

private:
    std::vector<std::uint8_t> user_;
    PACL acl_ = nullptr;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// Opens without following a final reparse point and checks by handle that the result is a
// regular file. A mode without group or other bits creates the file with the owner-only list.
Result<File> open_checked(const std::string& path, DWORD access, DWORD share, DWORD disposition, unsigned mode) {
    OwnerOnlySecurity security;
    SECURITY_ATTRIBUTES* attributes = nullptr;
    if (disposition != OPEN_EXISTING && (mode & 077u) == 0) {
        if (Status built = security.build(); !built) return built.error();
        attributes = security.attributes();
    }
    HANDLE h = CreateFileW(widen(path).c_str(), access, share, attributes, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    File file(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return last_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return reparse_point_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(h) != FILE_TYPE_DISK) {
        return not_regular_error();
    }
    return file;
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::int64_t unix_us_of(const FILETIME& ft) {
    const auto t = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return (t - unix_epoch_100ns) / 10;
}

}  // namespace

bool is_link_refusal(const Error& e) noexcept { return e.code == error_reparse_point; }
bool is_not_regular(const Error& e) noexcept { return e.code == error_not_regular; }
bool is_not_found(const Error& e) noexcept { return e.code == ERROR_FILE_NOT_FOUND || e.code == ERROR_PATH_NOT_FOUND; }
bool is_already_exists(const Error& e) noexcept { return e.code == ERROR_FILE_EXISTS || e.code == ERROR_ALREADY_EXISTS; }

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
    if (is_open()) CloseHandle(handle_of(fd_));
    fd_ = closed_file();
}

Result<std::vector<std::uint8_t>> File::read_up_to(std::size_t max_bytes) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[8192];
    while (out.size() <= max_bytes) {
        DWORD n = 0;
        if (!ReadFile(handle_of(fd_), buf, sizeof buf, &n, nullptr)) return last_error();
        if (n == 0) break;
        std::size_t room = max_bytes + 1 - out.size();
        out.insert(out.end(), buf, buf + std::min<std::size_t>(room, n));
    }
    return out;
}

Result<std::size_t> File::read_into(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 20));
        if (!ReadFile(handle_of(fd_), out.data() + done, want, &n, nullptr)) return last_error();
        if (n == 0) break;
        done += n;
    }
    return done;
}

Status File::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        if (!WriteFile(handle_of(fd_), bytes.data() + done, want, &n, nullptr)) return last_error();
        done += n;
    }
    return Status::ok();
}

Status File::write_all(const std::string& text) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Status File::sync() {
    if (!FlushFileBuffers(handle_of(fd_))) return last_error();
    return Status::ok();
}

Result<std::uint64_t> File::size() {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_of(fd_), &size)) return last_error();
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<File> open_read(const std::string& path) { return open_checked(path, GENERIC_READ, share_all, OPEN_EXISTING, 0); }

Result<File> open_append(const std::string& path, unsigned mode) {
    return open_checked(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_ALWAYS, mode);
}

Result<File> create_new(const std::string& path, unsigned mode) {
    return open_checked(path, GENERIC_WRITE, 0, CREATE_NEW, mode);
}

// Write-through: the new name is on disk when the call returns; no directory flush exists here.
Status rename_no_replace(const std::string& from, const std::string& to) {
    if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) return last_error();
    return Status::ok();
}

Status rename_replace(const std::string& from, const std::string& to) {
    if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_error();
    }
    return Status::ok();
}

Status remove_file(const std::string& path) {
    if (!DeleteFileW(widen(path).c_str())) return last_error();
    return Status::ok();
}

Status make_directories(const std::string& path) {
    if (path.empty()) return Error{ERROR_PATH_NOT_FOUND, "empty path"};
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find_first_of(path_separators, pos + 1);
        const std::string partial = path.substr(0, pos);
        // Roots and drives ("\", "C:", "C:\", "\\server\share") exist or cannot be made.
        if (partial.empty() || partial.back() == ':' || partial.find_first_not_of(path_separators) == std::string::npos) {
            continue;
        }
        if (!CreateDirectoryW(widen(partial).c_str(), nullptr)) {
            const DWORD err = GetLastError();
            if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED && err != ERROR_INVALID_NAME) {
                return os_error(static_cast<int>(err));
            }
        }
    }
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error{ERROR_DIRECTORY, "Not a directory"};
    return Status::ok();
}

Result<PathKind> path_kind(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return PathKind::missing;
        return os_error(static_cast<int>(err));
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PathKind::symlink;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::directory;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return PathKind::other;
    return PathKind::regular;
}

// The volume's flags decide: without persistent access lists a key file is readable by anyone.
Result<FileSystemKind> file_system_kind(const std::string& path) {
    wchar_t volume[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(widen(path).c_str(), volume, MAX_PATH + 1)) return last_error();
    DWORD flags = 0;
    wchar_t name[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags, name, MAX_PATH + 1)) return last_error();
    if ((flags & FILE_PERSISTENT_ACLS) != 0) return FileSystemKind::other;
    return std::wstring_view(name) == L"exFAT" ? FileSystemKind::exfat : FileSystemKind::fat;
}

Status sync_directory(const std::string&) { return Status::ok(); }

Status wipe_and_remove(const std::string& path) {
    {
        auto file = open_checked(path, GENERIC_WRITE, 0, OPEN_EXISTING, 0);
        if (!file) return file.error();
        auto size = file->size();
        if (!size) return size.error();
        static constexpr std::uint8_t zeros[4096] = {};
        for (std::uint64_t left = *size; left > 0;) {
            const std::size_t n = left < sizeof zeros ? static_cast<std::size_t>(left) : sizeof zeros;
            if (Status w = file->write_all(std::span(zeros, n)); !w) return w;
            left -= n;
        }
        if (Status synced = file->sync(); !synced) return synced;
    }
    return remove_file(path);
}

Result<std::vector<std::string>> list_directory(const std::string& path) {
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileW(widen(join_path(path, "*")).c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return last_error();
    std::vector<std::string> names;
    do {
        const std::wstring_view name = entry.cFileName;
        if (name != L"." && name != L"..") names.push_back(narrow(name));
    } while (FindNextFileW(find, &entry));
    const DWORD err = GetLastError();
    FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return os_error(static_cast<int>(err));
    return names;
}

Result<std::int64_t> modified_time_us(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return last_error();
    return unix_us_of(data.ftLastWriteTime);
}

}  // namespace mirantel::platform
