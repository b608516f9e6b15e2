/*
 * Writes a new file under a hidden temporary name beside its target, syncs it, and only then
 * renames it to the final name, so a half-written file never carries that name. A process that
 * dies before the rename leaves the temporary behind; the cleanup pass recognises such leftovers
 * by name, file kind and age. Both paths share one prefix helper and rely on the same 16-digit
 * suffix.
 */
#include "platform/atomic_file.h"

#include <cerrno>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace mirantel::platform {
namespace {

// Eight random bytes give 16 digits, high nibble first (0x3f becomes "3f"); length and lowercase
// alphabet must stay in step with is_temporary_of.
Result<std::string> random_hex16() {
    std::uint8_t raw[8];
    if (Status drawn = os_random(raw); !drawn) return drawn.error();
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

constexpr std::string_view temporary_infix = ".tmp.";
constexpr std::size_t temporary_suffix_len = 16;

std::string temporary_prefix(std::string_view final_name) {
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict overlap for "." + string.
    std::string prefix;
    prefix.reserve(1 + final_name.size() + temporary_infix.size());
    prefix += '.';
    prefix += final_name;
    prefix += temporary_infix;
    return prefix;
}

// For "a.cfg", ".a.cfg.tmp.0123456789abcdef" matches; one digit fewer or an uppercase digit does
// not.
bool is_temporary_of(std::string_view name, std::string_view final_name) {
    const std::string prefix = temporary_prefix(final_name);
    if (name.size() != prefix.size() + temporary_suffix_len || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::string& dir, std::span<const std::string_view> final_names,
                                     std::int64_t now_wall_us) {
    auto names = list_directory(dir);
    if (!names) return 0;
    std::size_t removed = 0;
    for (const std::string& name : *names) {
        bool ours = false;
        for (const std::string_view final_name : final_names) ours = ours || is_temporary_of(name, final_name);
        if (!ours) continue;
        const std::string path = join_path(dir, name);
        auto kind = path_kind(path);
        if (!kind || *kind != PathKind::regular) continue;
        auto modified = modified_time_us(path);
        // A recent temporary may belong to a writer that has not renamed it yet, so only those
        // older than the limit go; an unreadable time also keeps the file.
        if (!modified || *modified >= now_wall_us - stale_temporary_age_us) continue;
        if (wipe_and_remove(path)) ++removed;
    }
    return removed;
}

Status create_file_atomically(const std::string& path, std::span<const std::uint8_t> content, unsigned mode) {
    auto dir = parent_directory(path);
    std::size_t slash = path.find_last_of(path_separators);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!dir || name.empty()) return Error{EINVAL, "path has no parent"};
    auto suffix = random_hex16();
    if (!suffix) return suffix.error();
    // Same directory as the target, because a rename cannot cross file systems.
    const std::string temp = join_path(*dir, temporary_prefix(name) + *suffix);

    auto file = create_new(temp, mode);
    if (!file) return file.error();
    Status written = file->write_all(content);
    // Must precede the rename, or a crash could leave the final name on incomplete data.
    if (written) written = file->sync();
    file->close();
    if (!written) {
        (void)remove_file(temp);
        return written;
    }
    Status renamed = rename_no_replace(temp, path);
    if (!renamed) (void)remove_file(temp);
    return renamed;
}

}  // namespace mirantel::platform
