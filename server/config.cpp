// Reading config.json from disk and writing the default file on first run.
#include "server/config.h"

#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "proto/names_text.h"

namespace mirantel {
namespace {

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

platform::Error failure(std::string text) { return platform::Error{0, std::move(text)}; }

platform::Result<FileConfig> read_failure(const std::string& path, const std::string& detail) {
    return failure("failed to read config " + path + ": " + detail);
}

// Returns FileConfig{} without parsing the text it has just written, so default_config_text and
// the defaults in FileConfig have to agree: port 4433, health_port 4435, level info, log_file
// true. Change one alone and the first run behaves differently from the second.
platform::Result<FileConfig> create_default(const std::string& path) {
    auto failed = [&](const std::string& detail) {
        return failure("failed to create default config " + path + ": " + detail);
    };
    if (!platform::parent_directory(path)) return failed("config path has no parent");
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(default_config_text.data()),
                                        default_config_text.size());
    platform::Status created = platform::create_file_atomically(path, bytes, 0644);
    if (created) return FileConfig{};
    // Another process created the file between our check and our rename: use theirs.
    if (platform::is_already_exists(created.error())) return load_config(path);
    return failed(created.error().text);
}

}  // namespace

platform::Result<FileConfig> load_config(const std::string& path) {
    auto file = platform::open_read(path);
    if (!file) {
        const platform::Error& e = file.error();
        // A refused link or non-regular file gets one fixed text; other open errors keep the
        // platform's own wording.
        if (platform::is_link_refusal(e) || platform::is_not_regular(e)) {
            return read_failure(path, "refusing to read symlink/reparse point or non-regular config file");
        }
        return read_failure(path, e.text);
    }
    auto content = file->read_up_to(config_max_bytes);
    if (!content) return read_failure(path, content.error().text);
    // The cap counts a byte-order mark too, because the mark is removed only after this check.
    if (content->size() > config_max_bytes) {
        return read_failure(path, "config exceeds maximum size of " + std::to_string(config_max_bytes) + " bytes");
    }
    std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
    // The reader expects '{' as the first thing after white space, so a mark left in place would
    // be refused. substr shortens at the end of the text, so a file under three bytes simply
    // compares unequal.
    if (text.substr(0, utf8_bom.size()) == utf8_bom) text.remove_prefix(utf8_bom.size());
    // Has to come before parse_config, which copies bytes from 0x80 up into strings without
    // checking them.
    if (auto bad = find_utf8_error(text)) return failure("config " + path + " is not valid UTF-8: " + bad->description);
    auto config = parse_config(text);
    if (!config) return failure("invalid config " + path + ": " + config.error().text);
    return config;
}

platform::Result<FileConfig> load_or_create_config(const std::string& home) {
    // An empty home is the current directory, which exists.
    if (!home.empty()) {
        if (platform::Status made = platform::make_directories(home); !made) {
            return failure("failed to create config directory " + home + ": " + made.error().text);
        }
    }
    const std::string path = platform::join_path(home, config_file_name);
    auto kind = platform::path_kind(path);
    if (!kind) return failure("failed to stat config " + path + ": " + kind.error().text);
    // Only a missing path leads to creation. Whatever else is found there goes to load_config, so
    // an existing file that cannot be read or parsed is reported and left as it is.
    if (*kind != platform::PathKind::missing) return load_config(path);
    return create_default(path);
}

platform::Result<FileConfig> load_config_if_present(const std::string& path) {
    auto kind = platform::path_kind(path);
    if (!kind) return failure("failed to inspect " + path + ": " + kind.error().text);
    if (*kind == platform::PathKind::missing) return FileConfig{};
    return load_config(path);
}

}  // namespace mirantel
