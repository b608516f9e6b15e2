#include "platform/atomic_file.h"

#include <cerrno>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace mirantel::platform {
namespace {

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

}  // namespace

Status create_file_atomically(const std::string& path, std::span<const std::uint8_t> content, unsigned mode) {
    auto dir = parent_directory(path);
    std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!dir || name.empty()) return Error{EINVAL, "path has no parent"};
    auto suffix = random_hex16();
    if (!suffix) return suffix.error();
    const std::string temp = join_path(*dir, "." + name + ".tmp." + *suffix);

    auto file = create_new(temp, mode);
    if (!file) return file.error();
    Status written = file->write_all(content);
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
