// Rooms through the real binaries on loopback: members join by a shared secret and admit each
// other; a client that knows the room id but not the secret is never admitted and never hears a
// frame; a spoken WAV (espeak-ng) goes from talk to two listeners, one over UDP and one over TLS,
// and comes out matching the input; a listener whose server restarts reconnects by itself and
// hears the next talker.
#include <cmath>
#include <cstdio>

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

TEST_F(RoomProcessTest, SpokenWavReachesTwoListenersOverUdpAndTls) {
    const std::string speech = files_.file("speech.wav");
    {
        Child espeak({"-w", speech, "Radio check. One two three. The quick brown fox jumps over the lazy dog."},
                     RunOptions{}, "/usr/bin/espeak-ng");
        auto r = espeak.finish();
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    for (const char* c : {"udp", "tls", "talker"}) pair(c);
    auto udp = start_client({"listen", secret, "--output", files_.file("udp.wav"), "--once"}, "udp");
    ASSERT_TRUE(udp->wait_for_err("joined room")) << udp->err_so_far();
    auto tls = start_client({"listen", secret, "--output", files_.file("tls.wav"), "--once", "--tls"}, "tls");
    ASSERT_TRUE(tls->wait_for_err("joined room")) << tls->err_so_far();
    auto talker = start_client({"talk", secret, "--input", speech}, "talker");
    expect_done(*talker);
    expect_done(*udp);
    expect_done(*tls);

    const auto input = read_audio(speech);
    ASSERT_GT(input.size(), static_cast<std::size_t>(audio_rate));   // more than a second of speech
    for (const char* out : {"udp.wav", "tls.wav"}) {
        const auto heard = read_audio(files_.file(out));
        // Whole frames: the output is the input rounded up to 20 ms, give or take nothing lost.
        EXPECT_NEAR(static_cast<double>(heard.size()), static_cast<double>(input.size()), 2.0 * frame_samples) << out;
        const AudioMatch match = best_alignment(input, heard, audio_rate / 5);
        std::printf("%s: correlation %.3f at lag %ld samples\n", out, match.correlation, match.lag);
        // Opus at 24 kbit/s keeps speech's waveform closely: 0.97 measured at the codec's 104-sample
        // delay. Silence gives 0, other speech or noise stays near 0.1, and every lost frame
        // concealed takes its share off, so 0.8 passes only an almost whole, aligned copy.
        EXPECT_GE(match.correlation, min_speech_correlation) << out << " lag " << match.lag;
    }
}

TEST_F(RoomProcessTest, ListenerReconnectsAfterTheServerRestartsAndHearsTheNextTalker) {
    const std::string tone = files_.file("tone.wav");
    write_tone(tone, 1.0);
    pair("listener");
    pair("talker");
    auto listener = start_client({"listen", secret, "--output", files_.file("heard.wav"), "--once"}, "listener");
    ASSERT_TRUE(listener->wait_for_err("joined room")) << listener->err_so_far();

    crash_and_restart();
    ASSERT_TRUE(listener->wait_for_err("reconnecting")) << listener->err_so_far();
    // Joined a second time: the room exists again on the new server.
    while (listener->err_so_far().find("joined room", listener->err_so_far().find("reconnecting")) == std::string::npos) {
        ASSERT_TRUE(listener->pump(200)) << listener->err_so_far();
        ASSERT_FALSE(listener->out_closed()) << listener->err_so_far();
    }
    auto talker = start_client({"talk", secret, "--input", tone}, "talker");
    expect_done(*talker);
    expect_done(*listener);   // --once: done after the turn it heard
    const auto heard = read_audio(files_.file("heard.wav"));
    EXPECT_GE(heard.size(), static_cast<std::size_t>(audio_rate / 2));
}

}  // namespace
}  // namespace mirantel::test
