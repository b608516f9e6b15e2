/*
 * Turns command-line options and a room secret into an admitted RoomMember with its connection and
 * session. The options are range-checked first, the secret is taken from the argument or a file,
 * and join_room() then builds each part on the one before: keys, path, server, identity,
 * connection, handshake, member, session. The first step that fails ends the call with its error,
 * and the parts already built are released by their owners.
 */
#include "client/room_setup.h"

#include "client/commands.h"
#include "platform/files.h"
#include "platform/random.h"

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
    // The range check above has bounded the mode before this narrowing. The timeout becomes
    // microseconds: 20 gives 20'000'000.
    o.link_mode = static_cast<std::uint8_t>(*mode);
    o.join_timeout_us = *timeout * 1'000'000;
    return o;
}

platform::Result<std::string> room_secret_of(const std::string& room_arg) {
    if (!room_arg.starts_with("@")) return room_arg;
    const std::string path = room_arg.substr(1);
    auto file = platform::open_read(path);
    if (!file) return fail("cannot read the room secret from " + path + ": " + file.error().text);
    // Two bytes over the limit leave room for the longest secret and its "\r\n": 1024 + 2 = 1026.
    // A longer line still comes out above 1024 bytes, so derive_room_keys() refuses it instead of
    // using a cut-off secret.
    auto bytes = file->read_up_to(max_room_secret_len + 2);
    if (!bytes) return fail("cannot read the room secret from " + path + ": " + bytes.error().text);
    std::string text(bytes->begin(), bytes->end());
    crypto::wipe(*bytes);
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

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

    JoinedRoom room;
    room.server = *server;
    room.identity = *identity;
    auto conn = Connection::open(server->server, options.tls);
    if (!conn) return conn.error();
    room.connection = std::move(*conn);
    if (auto ok = room.connection->handshake(identity->static_private); !ok) return ok.error();

    crypto::SecretKey join_private;
    // A fresh join key for each call; the member gets it before the session sends the first
    // JoinRequest.
    if (!platform::os_random(join_private.span())) return fail("the random source failed");
    room.member = std::make_unique<RoomMember>(*keys, *identity, options.link_mode, join_private);
    // The session refers to the objects behind the two unique_ptrs, so moving JoinedRoom leaves
    // those references valid. It is declared last in JoinedRoom and so destroyed first, before
    // what it refers to.
    room.session = std::make_unique<RoomSession>(*room.connection, *room.member, std::move(*path));
    if (auto ok = room.session->join(options.join_timeout_us); !ok) return ok.error();
    return room;
}

std::string room_label(const RoomId& id) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        // High half first: the byte 0x3c gives "3c", and four bytes give eight digits.
        out += hex[id[i] >> 4];
        out += hex[id[i] & 15];
    }
    return out;
}

}  // namespace mirantel::client
