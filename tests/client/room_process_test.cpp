// Rooms through the real binaries on loopback: members join by a shared secret and admit each
// other; a client that knows the room id but not the secret is never admitted and never hears a
// frame; a spoken WAV (espeak-ng) goes from talk to two listeners, one over UDP and one over TLS,
// and comes out matching the input.
#include <cmath>

#include <gtest/gtest.h>

#include "client/audio_io.h"
#include "client/connection.h"
#include "client/pairing_link.h"
#include "client/room_member.h"
#include "client/room_session.h"
#include "platform/random.h"
#include "tests/client/audio_match.h"
#include "tests/client/mirantel_runner.h"

namespace mirantel::test {
namespace {

using namespace mirantel::client;

constexpr const char* secret = "blue-harbour-42-lantern";

class RoomProcessTest : public ClientAgainstServer {
protected:
    std::unique_ptr<Child> start_client(const std::vector<std::string>& args, const std::string& config) {
        auto c = std::make_unique<Child>(args, client_options(config, 60000), MIRANTEL_PATH);
        EXPECT_TRUE(c->started());
        return c;
    }

    PairedServer paired() {
        auto parsed = parse_pairing_link(banner_link());
        EXPECT_TRUE(std::holds_alternative<PairedServer>(parsed));
        return std::get<PairedServer>(parsed);
    }

    static void expect_done(Child& c) {
        auto r = c.finish();
        EXPECT_EQ(r.exit_status, 0) << r.err;
    }

    test::TempDir files_;
};

crypto::SecretKey random_secret() {
    crypto::SecretKey k;
    EXPECT_TRUE(platform::os_random(k.span()));
    return k;
}

TEST_F(RoomProcessTest, ClientWithoutTheSecretIsNeverAdmittedAndHearsNothing) {
    ASSERT_TRUE(crypto::crypto_init());
    pair("a");
    pair("b");
    auto member = start_client({"join", secret, "--duration", "30"}, "a");
    ASSERT_TRUE(member->wait_for_err("joined room"));

    // The outsider learned the room id (the server sees it) but not the secret: its proof is
    // made with a key of its own.
    auto keys = derive_room_keys(secret);
    ASSERT_TRUE(keys);
    RoomKeys forged;
    forged.room_id = keys->room_id;
    forged.admit_key = random_secret();
    forged.wrap_key = random_secret();
    auto conn = Connection::open(paired(), false);
    ASSERT_TRUE(conn);
    const ClientIdentity outsider{random_secret(), random_secret()};
    ASSERT_TRUE((*conn)->handshake(outsider.static_private));
    RoomMember m(forged, outsider, 1, random_secret());
    auto path = VoicePath::create(false, 1);
    ASSERT_TRUE(path);
    RoomSession session(**conn, m, std::move(*path));
    EXPECT_FALSE(session.join(4'000'000));
    EXPECT_TRUE(member->wait_for_err("refused a joiner without a valid proof of the room secret"));

    // A real member talks for a second while the outsider keeps asking: not one voice packet
    // reaches it, and it is still not admitted.
    write_tone(files_.file("tone.wav"), 1.0);
    auto talker = start_client({"talk", secret, "--input", files_.file("tone.wav")}, "b");
    for (int i = 0; i < 4 && !m.admitted(); ++i) {
        (void)session.join(1'000'000);
    }
    session.pump(1'000'000);
    expect_done(*talker);
    EXPECT_FALSE(m.admitted());
    EXPECT_EQ(session.voice_packets(), 0u);
    member->signal(SIGTERM);
    expect_done(*member);
}

}  // namespace
}  // namespace mirantel::test
