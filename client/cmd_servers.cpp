// mirantel pair / servers: storing servers from their pairing links and listing them.
#include <string>

#include "client/commands.h"
#include "client/cli_args.h"
#include "client/config_store.h"
#include "client/identity.h"
#include "platform/process.h"

namespace mirantel::client {
namespace {

platform::Error fail(std::string text) { return platform::Error{0, std::move(text)}; }

}  // namespace

// Turns the missing folder into a printable error at one place, so that run_pair, run_servers and
// run_rooms report it in the same words.
platform::Result<std::string> config_dir() {
    auto dir = config_folder_from_env();
    if (!dir) return fail("no config folder: set HOME or XDG_CONFIG_HOME (APPDATA on Windows)");
    return *dir;
}

// The link is parsed before the config folder is looked up, so a mistyped link ends the command
// before any key or server entry is written.
platform::Status run_pair(const Words& words) {
    CliArgs args(words, {"replace"}, {"name"});
    if (args.error()) return fail(*args.error());
    if (args.positional().size() != 1) return fail("pair wants exactly one LINK (see mirantel pair --help)");
    auto parsed = parse_pairing_link(args.positional()[0]);
    // The parser returns either a server or a string with the reason, so the string has to be
    // ruled out before the std::get below, which would throw on it.
    if (auto* why = std::get_if<std::string>(&parsed)) return fail(*why);
    const auto& server = std::get<PairedServer>(parsed);
    // The name is not checked here; save_server refuses one that cannot serve as a file name.
    const std::string name = args.value("name").value_or(std::string(default_server_name));

    auto dir = config_dir();
    if (!dir) return dir.error();
    // The client's own keys are made on first use, so pairing is also the moment they appear.
    auto identity = load_or_create_identity(*dir);
    if (!identity) return identity.error();
    // A refused save, such as a name already taken without --replace, leaves the keys made above
    // in place.
    if (auto saved = save_server(*dir, name, server, args.flag("replace")); !saved) return saved;
    platform::write_stdout("paired '" + name + "'\n  Fingerprint : " + server_fingerprint_text(server) +
                           "\n  UDP         : " + to_string(server.udp) +
                           (server.tcp ? "\n  TCP TLS     : " + to_string(*server.tcp) : std::string()) +
                           "\nCompare the fingerprint with the server's banner before you rely on it.\n");
    return {};
}

platform::Status run_servers(const Words& words) {
    CliArgs args(words, {}, {});
    if (args.error()) return fail(*args.error());
    if (!args.positional().empty()) return fail("servers takes no arguments");
    auto dir = config_dir();
    if (!dir) return dir.error();
    const auto all = list_servers(*dir);
    // The list is also empty when the servers folder does not exist yet, so a first run gets this
    // hint and a success status, not an error.
    if (all.empty()) {
        platform::write_stdout("no paired server (mirantel pair LINK adds one)\n");
        return {};
    }
    std::string text;
    for (const auto& s : all) {
        text += s.name + "  " + server_fingerprint_text(s.server) + "  udp " + to_string(s.server.udp);
        // The TLS address is optional in a link, so a server without one gets a shorter line that
        // ends after its UDP address.
        if (s.server.tcp) text += "  tls " + to_string(*s.server.tcp);
        text += "\n";
    }
    platform::write_stdout(text);
    return {};
}

}  // namespace mirantel::client
