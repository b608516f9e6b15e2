/*
 * Keeps each room secret as one line of text in a file named after its label. Saving and loading
 * both check the label before building a path from it, and listing applies the same check to the
 * names it finds. No state is held between calls; the folder is the only record.
 */
#include "client/room_labels.h"

#include <algorithm>

#include "client/config_store.h"
#include "client/room_secret.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace mirantel::client {
namespace {

constexpr std::string_view secret_suffix = ".secret";

platform::Error fail(std::string text) { return platform::Error{0, std::move(text)}; }

std::string rooms_dir(const std::string& dir) { return platform::join_path(dir, rooms_folder_name); }
std::string room_path(const std::string& dir, std::string_view label) {
    return platform::join_path(rooms_dir(dir), std::string(label) + std::string(secret_suffix));
}

}  // namespace

platform::Status save_room(const std::string& dir, std::string_view label, const std::string& secret, bool replace) {
    if (!server_name_ok(label)) return fail("bad room label '" + std::string(label) + "' (use letters, digits, - _ .)");
    if (secret.size() < min_room_secret_len || secret.size() > max_room_secret_len) {
        return fail("the room secret must be " + std::to_string(min_room_secret_len) + " to " +
                    std::to_string(max_room_secret_len) + " bytes long");
    }
    if (auto made = platform::make_directories(rooms_dir(dir)); !made) {
        return fail("cannot create " + rooms_dir(dir) + ": " + made.error().text);
    }
    const std::string path = room_path(dir, label);
    const std::string text = secret + "\n";
    // Creating comes first and fails if the file exists, so no separate existence check can go
    // stale before the write.
    auto made = platform::create_file_atomically(path, crypto::as_bytes(text), 0600);
    if (made) return {};
    // Only an existing file leads on to the replace path; other errors end here.
    if (!platform::is_already_exists(made.error())) return fail("cannot write " + path + ": " + made.error().text);
    if (!replace) return fail("a room labelled '" + std::string(label) + "' is kept already (use --replace)");
    // A leftover from an interrupted replace would make the next create fail. The name ends in
    // ".secret.new", so list_rooms skips it.
    const std::string staged = path + ".new";
    (void)platform::remove_file(staged);
    if (auto w = platform::create_file_atomically(staged, crypto::as_bytes(text), 0600); !w) {
        return fail("cannot write " + staged + ": " + w.error().text);
    }
    // The old secret stays in place until the new one is fully written.
    if (auto r = platform::rename_replace(staged, path); !r) return fail("cannot replace " + path + ": " + r.error().text);
    return {};
}

std::optional<std::string> load_room(const std::string& dir, std::string_view label) {
    if (!server_name_ok(label)) return std::nullopt;
    auto file = platform::open_read(room_path(dir, label));
    if (!file) return std::nullopt;
    // Leaves room for the longest secret and its newline, with one byte over.
    auto bytes = file->read_up_to(max_room_secret_len + 2);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    // Clears the read buffer; the returned string still holds the secret.
    crypto::wipe(*bytes);
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return text;
}

std::vector<std::string> list_rooms(const std::string& dir) {
    std::vector<std::string> out;
    auto names = platform::list_directory(rooms_dir(dir));
    // A missing folder, as before the first save, gives an empty list.
    if (!names) return out;
    for (const auto& n : *names) {
        if (!n.ends_with(secret_suffix)) continue;
        // The suffix has 7 characters, so "team.secret" with 11 yields "team".
        const std::string label = n.substr(0, n.size() - secret_suffix.size());
        if (server_name_ok(label)) out.push_back(label);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace mirantel::client
