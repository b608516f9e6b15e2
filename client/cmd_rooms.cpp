// mirantel rooms: rooms kept under a label.
#include "client/cli_args.h"
#include "client/commands.h"
#include "client/room_labels.h"
#include "client/room_setup.h"
#include "platform/process.h"

namespace mirantel::client {
namespace {

platform::Error fail(std::string text) { return platform::Error{0, std::move(text)}; }

}  // namespace

// All argument checks come before anything is stored, and the success line is printed only once
// save_room has reported success. A bare `mirantel rooms` takes the same path as `rooms list`.
platform::Status run_rooms(const Words& words) {
    CliArgs args(words, {"replace"}, {});
    if (args.error()) return fail(*args.error());
    auto dir = config_dir();
    if (!dir) return dir.error();
    const auto& pos = args.positional();
    // The empty test has to stay first, since pos[0] does not exist when no word was given.
    if (pos.empty() || pos[0] == "list") {
        if (pos.size() > 1) return fail("rooms list takes no more arguments");
        const auto labels = list_rooms(*dir);
        std::string text;
        for (const auto& l : labels) text += l + "\n";
        platform::write_stdout(labels.empty() ? "no room kept (mirantel rooms add LABEL SECRET adds one)\n" : text);
        return {};
    }
    if (pos[0] == "add") {
        if (pos.size() != 3) return fail("usage: mirantel rooms add LABEL SECRET|@FILE [--replace]");
        // Compares the words as typed, because a label is shown in clear by list and in the
        // message below: `rooms add tango-99 tango-99` is refused. A word starting with @ names a
        // file, so it is left out of the comparison.
        if (!pos[2].starts_with("@") && pos[2] == pos[1]) return fail("the label must not be the secret itself");
        auto secret = room_secret_of(pos[2]);
        if (!secret) return secret.error();
        if (auto ok = save_room(*dir, pos[1], *secret, args.flag("replace")); !ok) return ok;
        platform::write_stdout("kept room '" + pos[1] + "'; commands now take " + pos[1] + " as ROOM\n");
        return {};
    }
    return fail("rooms knows add and list (see mirantel rooms --help)");
}

}  // namespace mirantel::client
