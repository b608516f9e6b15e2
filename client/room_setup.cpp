/*
 * Turns command-line options and a ROOM argument into an admitted member of a room. room_call()
 * gathers the options and the secret; join_room() takes them through key derivation, the stored
 * identity and name, the handshake and the wait for admission, returning the first error it meets.
 * The name is kept between runs: member_name() writes it when one is given and reads it otherwise.
 */
#include "client/room_setup.h"

#include "client/commands.h"
#include "client/profile_update.h"
#include "client/room_labels.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/random.h"
#include "proto/names.h"

namespace mirantel::client {
namespace {

platform::Error fail(std::string text) { return platform::Error{0, std::move(text)}; }

}  // namespace

std::optional<RoomOptions> read_room_options(CliArgs& args) {
    RoomOptions o;
    o.server = args.value("server");
    o.tls = args.flag("tls");
    const auto mode = args.number("link-mode", 1, min_link_mode, max_link_mode);
    const auto timeout = args.number("join-timeout", 20, 1, 3600);
    if (!mode || !timeout) return std::nullopt;
    o.link_mode = static_cast<std::uint8_t>(*mode);
    // Seconds become microseconds: the default 20 gives 20'000'000.
    o.join_timeout_us = *timeout * 1'000'000;
    if (auto name = args.value("name")) {
        if (auto bad = own_name_error(*name)) {
            args.fail(*bad);
            return std::nullopt;
        }
        o.name = normalised_own_name(*name);
    }
    return o;
}

std::set<std::string> with_options(std::set<std::string> base, std::initializer_list<std::string> more) {
    base.insert(more.begin(), more.end());
    return base;
}

platform::Result<RoomCall> room_call(CliArgs& args, const char* command) {
    auto options = read_room_options(args);
    // This must come before *options is used below: a nullopt from read_room_options() comes with
    // an error set in args.
    if (args.error()) return fail(*args.error());
    if (args.positional().size() != 1) return fail(std::string(command) + " wants exactly one ROOM (see --help)");
    auto secret = room_secret_of(args.positional()[0]);
    if (!secret) return secret.error();
    return RoomCall{*options, *secret};
}

platform::Result<std::string> room_secret_of(const std::string& room_arg) {
    // The "@" form is decided first, so a kept label that begins with "@" is not looked up here.
    if (!room_arg.starts_with("@")) {
        // A label kept with `rooms add` names its room; anything else is the secret itself.
        if (auto dir = config_dir()) {
            if (auto kept = load_room(*dir, room_arg)) return *kept;
        }
        // An unknown label ends up here too and is taken as the secret, so a mistyped label gives
        // no error at this point.
        return room_arg;
    }
    const std::string path = room_arg.substr(1);
    auto file = platform::open_read(path);
    if (!file) return fail("cannot read the room secret from " + path + ": " + file.error().text);
    // Leaves room for the longest secret and its "\r\n": 1024 + 2 = 1026 bytes. A longer first
    // line still comes out above 1024 bytes, so derive_room_keys() refuses it instead of using a
    // shortened secret.
    auto bytes = file->read_up_to(max_room_secret_len + 2);
    if (!bytes) return fail("cannot read the room secret from " + path + ": " + bytes.error().text);
    std::string text(bytes->begin(), bytes->end());
    // The text now has its own copy, so the read buffer need not keep the secret.
    crypto::wipe(*bytes);
    // Only the first line counts, with either line ending: "password\r\nnote" gives "password".
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

platform::Result<std::string> member_name(const std::string& dir, const std::optional<std::string>& given) {
    const std::string path = dir + "/" + std::string(member_name_file);
    if (given) {
        const std::string text = *given + "\n";
        const std::string staged = path + ".new";
        (void)platform::remove_file(staged);
        auto w = platform::create_file_atomically(staged, crypto::as_bytes(text), 0600);
        if (!w) return fail("cannot write " + staged + ": " + w.error().text);
        // The kept name is replaced only once the new text is written in full, so a failed write
        // leaves the old name in place.
        if (auto r = platform::rename_replace(staged, path); !r) return fail("cannot replace " + path + ": " + r.error().text);
        return *given;
    }
    auto file = platform::open_read(path);
    // No kept name is the normal first run, so a file that cannot be opened or read means an empty
    // name, not an error.
    if (!file) return std::string();
    auto bytes = file->read_up_to(member_name_max_bytes * 4 + 2);
    if (!bytes) return std::string();
    std::string text(bytes->begin(), bytes->end());
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return display_name(text, member_name_max_bytes);
}

// Checks the secret and loads the stored state before opening the connection, so an error there
// ends the call before any handshake.
platform::Result<JoinedRoom> join_room(const RoomOptions& options, const std::string& room_secret) {
    auto keys = derive_room_keys(room_secret);
    if (!keys) {
        return fail("the room secret must be " + std::to_string(min_room_secret_len) + " to " +
                    std::to_string(max_room_secret_len) + " bytes long");
    }
    auto path = VoicePath::create(options.tls, options.link_mode);
    if (!path) return path.error();
    auto dir = config_dir();
    if (!dir) return dir.error();
    auto server = choose_server(*dir, options.server);
    if (!server) return server.error();
    auto identity = load_or_create_identity(*dir);
    if (!identity) return identity.error();
    auto name = member_name(*dir, options.name);
    if (!name) return name.error();

    JoinedRoom room;
    room.server = *server;
    room.identity = *identity;
    auto conn = Connection::open(server->server, options.tls);
    if (!conn) return conn.error();
    room.connection = std::move(*conn);
    if (auto ok = room.connection->handshake(identity->static_private); !ok) return ok.error();

    // Each call makes a new join key, and a failing random source ends the join rather than
    // leaving the key unfilled.
    crypto::SecretKey join_private;
    if (!platform::os_random(join_private.span())) return fail("the random source failed");
    room.member = std::make_unique<RoomMember>(*keys, *identity, options.link_mode, join_private);
    room.member->set_name(*name);
    // The session refers to the connection and the member. Both live on the heap, so moving the
    // JoinedRoom keeps these references valid, and its member order destroys the session first.
    room.session = std::make_unique<RoomSession>(*room.connection, *room.member, std::move(*path));
    if (auto ok = room.session->join(options.join_timeout_us); !ok) return ok.error();
    return room;
}

// Each byte gives two digits, high half first: 0a f3 00 1c becomes "0af3001c". The id must have at
// least 4 bytes.
std::string room_label(const RoomId& id) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        out += hex[id[i] >> 4];
        out += hex[id[i] & 15];
    }
    return out;
}

}  // namespace mirantel::client
