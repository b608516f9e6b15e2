/*
 * Saves paired servers as small text files and finds them again by name. There is no cache: each
 * call goes to the disk, so a change made by another process is seen by the next call. Text
 * written by save_server comes back through load_server, which parses it again and so notices a
 * damaged file. list_servers builds on load_server, and choose_server on both, to settle which
 * server a command means.
 */
#include "client/config_store.h"

#include <algorithm>

#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace mirantel::client {
namespace {

// The suffix marks finished entries. For the name home the entry is home.link, while the staged
// copy home.link.new does not end in .link and so is never listed.
constexpr std::string_view link_suffix = ".link";
constexpr std::size_t max_link_file_len = 1024;

std::string servers_dir(const std::string& dir) { return platform::join_path(dir, servers_folder_name); }

// Puts the name into the path unchecked, so callers must have passed it through server_name_ok
// first.
std::string server_path(const std::string& dir, std::string_view name) {
    return platform::join_path(servers_dir(dir), std::string(name) + std::string(link_suffix));
}

platform::Error fail(const std::string& text) { return platform::Error{0, text}; }

}  // namespace

std::optional<std::string> config_folder_from_env() {
    auto base = platform::user_config_home();
    if (!base) return std::nullopt;
    return platform::join_path(*base, config_folder_name);
}

// With no slash or backslash allowed and no leading dot, a name cannot step out of the servers
// folder: ".." is refused, "a..b" is an ordinary name. The ranges are spelled out so that the
// locale has no say, as it would with isalnum.
bool server_name_ok(std::string_view name) noexcept {
    if (name.empty() || name.size() > max_server_name_len || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

platform::Status save_server(const std::string& dir, std::string_view name, const PairedServer& server, bool replace) {
    if (!server_name_ok(name)) return fail("bad server name '" + std::string(name) + "' (use letters, digits, - _ .)");
    if (auto made = platform::make_directories(servers_dir(dir)); !made) {
        return fail("cannot create " + servers_dir(dir) + ": " + made.error().text);
    }
    const std::string path = server_path(dir, name);
    // load_server passes the file to the parser with this newline still on the end, so the parser
    // has to accept it.
    const std::string text = format_pairing_link(server) + "\n";
    const auto bytes = crypto::as_bytes(text);
    // The create doubles as the test for an existing entry, which leaves no gap between looking
    // and writing. Only an "already exists" error goes on to the replace steps below.
    auto made = platform::create_file_atomically(path, bytes, 0600);
    if (made) return {};
    if (!platform::is_already_exists(made.error())) return fail("cannot write " + path + ": " + made.error().text);
    if (!replace) return fail("a server named '" + std::string(name) + "' is already paired (use --replace)");
    // The new entry is written beside the old one first, so a failure leaves the old one intact.
    const std::string staged = path + ".new";
    (void)platform::remove_file(staged);
    // The staged file is created under the same rule, so a copy left by an interrupted run would
    // block it; that is why it is removed just above.
    if (auto w = platform::create_file_atomically(staged, bytes, 0600); !w) {
        return fail("cannot write " + staged + ": " + w.error().text);
    }
    // If this fails, the .new file stays behind until the next replace of the same name removes
    // it.
    if (auto r = platform::rename_replace(staged, path); !r) return fail("cannot replace " + path + ": " + r.error().text);
    return {};
}

platform::Result<PairedServer> load_server(const std::string& dir, std::string_view name) {
    if (!server_name_ok(name)) return fail("bad server name '" + std::string(name) + "'");
    const std::string path = server_path(dir, name);
    auto file = platform::open_read(path);
    if (!file) {
        // A missing file gets the hint to pair first; other errors name the path, since pairing
        // again may not cure them.
        if (platform::is_not_found(file.error())) {
            return fail("no server named '" + std::string(name) + "' (pair it first: mirantel pair LINK)");
        }
        return fail("cannot read " + path + ": " + file.error().text);
    }
    auto bytes = file->read_up_to(max_link_file_len);
    if (!bytes) return fail("cannot read " + path + ": " + bytes.error().text);
    if (bytes->size() > max_link_file_len) return fail(path + " is damaged (too large)");
    auto parsed = parse_pairing_link(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (auto* why = std::get_if<std::string>(&parsed)) return fail(path + " is damaged: " + *why);
    return std::get<PairedServer>(parsed);
}

std::vector<NamedServer> list_servers(const std::string& dir) {
    std::vector<NamedServer> out;
    auto names = platform::list_directory(servers_dir(dir));
    // Before the first pairing there is no folder, which counts as no servers and not as an error.
    if (!names) return out;
    for (const std::string& file : *names) {
        if (!file.ends_with(link_suffix)) continue;
        const std::string name = file.substr(0, file.size() - link_suffix.size());
        if (!server_name_ok(name)) continue;
        if (auto s = load_server(dir, name)) out.push_back({name, *s});
    }
    std::sort(out.begin(), out.end(), [](const NamedServer& a, const NamedServer& b) { return a.name < b.name; });
    return out;
}

// An explicit name never falls back to another server. Without one, a lone entry "home" is chosen
// although it is not called "default"; with "home" and "work" stored and no "default", the caller
// is asked to name one. Entries that fail to load are not counted.
platform::Result<NamedServer> choose_server(const std::string& dir, const std::optional<std::string>& name) {
    if (name) {
        auto s = load_server(dir, *name);
        if (!s) return s.error();
        return NamedServer{*name, *s};
    }
    auto all = list_servers(dir);
    if (all.size() == 1) return all.front();
    if (all.empty()) return fail("no paired server (pair one first: mirantel pair LINK)");
    auto s = load_server(dir, default_server_name);
    if (!s) return fail("several servers are paired; name one (see mirantel servers)");
    return NamedServer{std::string(default_server_name), *s};
}

}  // namespace mirantel::client
