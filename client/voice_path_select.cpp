// Which voice path a connection gets.
#include "client/room_setup.h"

namespace mirantel::client {

platform::Result<std::unique_ptr<VoicePath>> voice_path_for(bool tls) {
    if (tls) return make_plain_voice_path();
    // Voice over UDP travels link-coded; until that path is part of the client, UDP sessions
    // can join and commit but not carry voice.
    return platform::Error{0, "voice over UDP is not available in this build; use --tls"};
}

}  // namespace mirantel::client
