// What the client reads from outside: pairing links (typed or pasted), its key file, sealed
// voice frames and the control messages a member acts on (forwarded joins, commits, room state).
// The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "client/identity.h"
#include "client/pairing_link.h"
#include "client/room_member.h"
#include "client/voice_frame.h"
#include "proto/pairing_link.h"

namespace {

using namespace mirantel;
using namespace mirantel::client;

struct Fixture {
    Fixture() {
        (void)crypto::crypto_init();
        keys.room_id.fill(7);
        keys.admit_key[0] = 1;
        keys.wrap_key[0] = 2;
        crypto::SecretKey k;
        k[0] = 3;
        opener.add_key(1, k);
        identity.signing_seed[0] = 4;
        identity.static_private[0] = 5;
    }
    RoomKeys keys;
    VoiceOpener opener;
    ClientIdentity identity;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture f;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        // The reader itself: the client looks a host name up afterwards, which a fuzzer must not.
        (void)read_pairing_link(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
        break;
    case 1:
        (void)decode_identity(rest);
        break;
    case 2:
        (void)f.opener.open(rest);
        break;
    default: {
        auto m = decode_control(rest);
        if (!m) break;
        crypto::SecretKey join;
        join[0] = 6;
        RoomMember member(f.keys, f.identity, 1, join);
        std::vector<ControlMessage> out;
        RoomState alone;
        alone.room_id = f.keys.room_id;
        alone.member_count = 1;
        member.on_message(alone, 0, out);
        if (!out.empty()) member.on_message(out.front(), 0, out);   // admitted as the only member
        member.on_message(*m, 1, out);
        member.tick(3'000'000, out);
        break;
    }
    }
    return 0;
}
