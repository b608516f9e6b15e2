/*
 * Lays command-line values over the configuration file's and built-in defaults to settle the
 * listeners, server name and logging choices. merge_options applies the sources from weakest to
 * strongest, so the order of its statements decides which value wins, and it turns to
 * default_server_name when neither source gives a name. The merged name stays unchecked until
 * finalize_server_name has run on it.
 */
#include "daemon/merge.h"

#include "platform/process.h"
#include "proto/names.h"
#include "proto/names_text.h"

namespace mirantel::daemon {
namespace {

// Must be given decoded code points: in UTF-8 the bytes 0x80 to 0x9F also occur inside ordinary
// characters.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The first source that yields valid UTF-8 wins, even if blank; text that is not valid UTF-8 is
// skipped, so next_code_point later gets only valid input.
std::optional<std::string> computer_name(const NameSources& sources) {
    for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
        auto value = sources.env(variable);
        if (value && is_valid_utf8(*value)) return value;
    }
    auto host = sources.host_name();
    if (host && is_valid_utf8(*host)) return host;
    return std::nullopt;
}

std::optional<SocketAddress> from(const AddressOrOff& value) {
    if (const auto* addr = std::get_if<SocketAddress>(&value)) return *addr;
    return std::nullopt;
}

}  // namespace

NameSources system_name_sources() {
    return NameSources{
        [](const char* name) { return platform::env(name); },
        [] { return platform::host_name(); },
    };
}

std::string default_server_name(const NameSources& sources) {
    const std::string fallback(fallback_server_name);
    auto name = computer_name(sources);
    if (!name) return fallback;
    std::string_view trimmed = trim_white_space(*name);
    std::string copy;
    std::size_t chars = 0;
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
        std::size_t start = pos;
        char32_t cp = next_code_point(trimmed, pos);
        if (is_control(cp) || is_white_space(cp)) continue;
        // Stops before a character that does not fit whole, so none is ever split. With 3-byte
        // characters, eight take 24 bytes and a ninth would make 27, over the limit of 25.
        if (chars == default_name_max_chars || copy.size() + (pos - start) > default_name_max_bytes) break;
        copy.append(trimmed.substr(start, pos - start));
        ++chars;
    }
    if (copy.empty()) return fallback;
    std::string result = copy + " Radio";
    // Serves as a test only; the normalised form is taken later by finalize_server_name. At most
    // 18 characters plus the 6 of " Radio" make 24.
    if (!validate_name(result)) return fallback;
    return result;
}

MergedOptions merge_options(const FileConfig& file, const CommandLineOptions& command_line, const NameSources& sources) {
    MergedOptions merged;
    ServerOptions& s = merged.server;

    s.udp_addr = SocketAddress{file.bind_ip, file.udp_port.value_or(file.port)};
    const bool tcp_off = file.tcp_port.has_value() && *file.tcp_port == 0;
    if (!tcp_off) s.tcp_addr = SocketAddress{file.bind_ip, file.tcp_port.value_or(file.port)};

    // --port moves both listeners but never turns TCP back on and never moves the probe.
    if (command_line.port) {
        s.udp_addr.port = *command_line.port;
        if (s.tcp_addr) s.tcp_addr = SocketAddress{file.bind_ip, *command_line.port};
    }
    if (command_line.listen_udp) s.udp_addr = *command_line.listen_udp;
    if (command_line.listen_tcp) s.tcp_addr = from(*command_line.listen_tcp);

    if (command_line.health_bind) {
        s.health_addr = from(*command_line.health_bind);
    } else if (file.health_port != 0) {
        s.health_addr = SocketAddress{IpAddress::v4(127, 0, 0, 1), file.health_port};
    }

    if (command_line.name) {
        s.name = *command_line.name;
    } else if (file.name) {
        s.name = *file.name;
    } else {
        s.name = default_server_name(sources);
    }
    s.advertise_lan = command_line.advertise_lan.value_or(file.advertise_lan.value_or(AdvertiseMode::automatic));

    merged.log_level = command_line.log_level.value_or(file.log_level);
    merged.log_file = command_line.no_log_file ? false : file.log_file;
    merged.log_format = command_line.log_format;
    merged.public_address = command_line.public_address ? command_line.public_address : file.public_address;
    return merged;
}

platform::Status finalize_server_name(ServerOptions& options) {
    auto valid = validate_name(options.name);
    if (!valid) return platform::Error{0, "invalid server name: " + to_string(valid.error())};
    options.name = std::move(*valid);
    return platform::Status::ok();
}

}  // namespace mirantel::daemon
