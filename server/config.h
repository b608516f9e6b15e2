// server/config.h -- config.json: the settings record, the strict reader and the first-run
// writer. Every error is one finished text ("invalid config <path>: <detail>", ...). Called on
// the main thread during start-up; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/address.h"
#include "proto/pairing_link.h"
#include "platform/result.h"
#include "proto/log_level.h"
#include "server/options.h"

namespace mirantel {

inline constexpr std::size_t config_max_bytes = 16384;
inline constexpr std::string_view config_file_name = "config.json";

// Written when config.json does not exist yet (85 bytes).
inline constexpr std::string_view default_config_text =
    "{\n"
    "  \"port\": 4433,\n"
    "  \"health_port\": 4435,\n"
    "  \"log_level\": \"info\",\n"
    "  \"log_file\": true\n"
    "}\n";
static_assert(default_config_text.size() == 85);

// What config.json says; members the file leaves out keep these defaults.
struct FileConfig {
    std::optional<std::string> name;            // as written; validated, not normalised
    std::optional<std::uint16_t> udp_port;      // 1..65535
    std::optional<std::uint16_t> tcp_port;      // 0..65535, 0 = TCP off
    std::uint16_t port = 4433;                  // 1..65535
    std::uint16_t health_port = 4435;           // 0 = probe off
    IpAddress bind_ip = IpAddress::v4(0, 0, 0, 0);
    bool log_file = true;
    std::optional<AdvertiseMode> advertise_lan;
    LogLevel log_level = LogLevel::info;
    std::optional<LinkEndpoint> public_address;   // the pairing link's host; port 0 = the bound one

    bool operator==(const FileConfig&) const = default;
};

// The reader: `text` is the content after an optional byte-order mark, already known to be
// UTF-8. Errors are the bare reader message ("duplicate key \"port\"", ...), byte offsets
// counted from the start of `text`.
platform::Result<FileConfig> parse_config(std::string_view text);

// Reads `path` (never creates it). Errors: "failed to read config <path>: <detail>" (open,
// read, size, links and non-regular files), "config <path> is not valid UTF-8: <detail>",
// "invalid config <path>: <reader message>".
platform::Result<FileConfig> load_config(const std::string& path);

// Creates `home` with its parents, then reads <home>/config.json or, when it does not exist,
// creates it atomically with default_config_text and returns the defaults. When another
// process creates it first, its file is read instead.
platform::Result<FileConfig> load_or_create_config(const std::string& home);

// For commands that must not create anything: the defaults when `path` does not exist
// ("failed to inspect <path>: <error>" when that cannot be told), else load_config(path).
platform::Result<FileConfig> load_config_if_present(const std::string& path);

}  // namespace mirantel
