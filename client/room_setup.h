// client/room_setup.h -- what join, talk, listen and bench share: the options that name the
// server and the room, and the steps from a room secret to an admitted member.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/cli_args.h"
#include "client/config_store.h"
#include "client/connection.h"
#include "client/identity.h"
#include "client/room_member.h"
#include "client/room_session.h"

namespace mirantel::client {

// Options every room command takes, besides its own.
inline const std::set<std::string> room_flags = {"tls"};
inline const std::set<std::string> room_values = {"server", "link-mode", "join-timeout", "name"};
// The file in the client's folder that keeps the last --name given.
inline constexpr std::string_view member_name_file = "name";

struct RoomOptions {
    std::optional<std::string> server;
    bool tls = false;
    std::uint8_t link_mode = 1;
    std::int64_t join_timeout_us = 20'000'000;
    std::optional<std::string> name;   // --name, normalised
};

// The name this client shows to other members: `given` (then kept in the client's folder for
// later runs), else the one kept, else none (empty).
platform::Result<std::string> member_name(const std::string& dir, const std::optional<std::string>& given);

// `base` with `more` added (a command's own options next to the shared ones).
std::set<std::string> with_options(std::set<std::string> base, std::initializer_list<std::string> more);

// Reads the shared options; nullopt when one is bad (the reason is in args.error()).
std::optional<RoomOptions> read_room_options(CliArgs& args);

// The room secret of a ROOM argument: the text itself, or the first line of FILE for "@FILE"
// (so the secret need not show in the process list).
platform::Result<std::string> room_secret_of(const std::string& room_arg);

// An admitted member of a room, with everything it runs on.
struct JoinedRoom {
    NamedServer server;
    ClientIdentity identity;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<RoomMember> member;
    std::unique_ptr<RoomSession> session;
};

// The shared room options and the secret of the one ROOM argument of `command`.
struct RoomCall {
    RoomOptions options;
    std::string secret;
};
platform::Result<RoomCall> room_call(CliArgs& args, const char* command);

// What a command says before join_room, whose waits (the handshake, then a member's commit)
// may take seconds.
inline constexpr const char* joining_text = "joining the room (handshake, then a member must admit us) ...";

// Connects, joins with the secret and waits for admission.
platform::Result<JoinedRoom> join_room(const RoomOptions& options, const std::string& room_secret);

// A short, non-secret label of the room for messages: the first 4 bytes of its id in hex.
std::string room_label(const RoomId& id);

}  // namespace mirantel::client
