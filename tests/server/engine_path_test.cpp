// A session's new address through the engine at chosen instants: a forged source address gets
// nothing but challenges, at most three times the bytes that came from it, while voice and
// answers stay on the proved address; an honest client that moves is followed once it sends the
// challenge back from there; an unanswered challenge is repeated within its budget, then given up.
#include <vector>

#include "proto/voice_link.h"
#include "tests/server/room_fixture.h"

namespace mirantel::test {
namespace {

constexpr std::int64_t t0 = 1000 * second;
constexpr std::int64_t ms = 1000;

class EnginePath : public RoomFixture {
protected:
    RoomId room = room_named(0x71);
    SocketAddress elsewhere = udp_addr(198, 51, 100, 20, 7000);   // the victim, or where B moves to

    // 'A' (admin, holding the floor) and 'B' in one room; B is the one whose address changes.
    void form() {
        clients.clear();
        make_engine();
        RoomClient& a = add_client(t0, udp_addr(10, 0, 0, 1, 41001));
        RoomClient& b = add_client(t0, udp_addr(10, 0, 0, 2, 41002));
        join(a, room, t0);
        std::vector<RosterEntry> roster{a.entry(1, true)};
        admit(a, room, {&b}, roster, t0);
        control(a, FloorRequest{room, 0}, t0);
        ASSERT_TRUE(engine->find_room(room)->floor.held_by(a.cid()));
        speaker = *VoiceLink::coded(1);
    }
    RoomClient& a() { return *clients[0]; }
    RoomClient& b() { return *clients[1]; }

    // One frame from A; everything the engine queued.
    std::vector<OutgoingPacket> speak(std::int64_t now) {
        const std::vector<std::uint8_t> frame(80, 0x3C);
        EXPECT_EQ(speaker.send_frame(frame, static_cast<std::uint64_t>(now)), VoiceStatus::ok);
        std::vector<OutgoingPacket> out;
        VoicePacket p;
        while (speaker.poll_packet(static_cast<std::uint64_t>(now), p)) {
            for (auto& o : send_transport(a().session, p.type, p.payload.span(), a().addr, now)) out.push_back(std::move(o));
        }
        return out;
    }

    std::vector<OutgoingPacket> tick(std::int64_t now) {
        std::vector<OutgoingPacket> out;
        engine->tick(now, out);
        return out;
    }

    // A keepalive from B at `from` carrying `payload`.
    std::vector<OutgoingPacket> keepalive(const SocketAddress& from, std::span<const std::uint8_t> payload,
                                          std::int64_t now) {
        return send_transport(b().session, OuterType::Keepalive, payload, from, now);
    }

    // What B was sent to one address: bytes, voice packets, keepalive payloads.
    struct Sent {
        std::uint64_t bytes = 0;
        std::size_t voice = 0;
        std::vector<std::vector<std::uint8_t>> keepalives;
    };
    // Opens every packet for B in `out` once, in order, and sorts them by destination.
    struct Split {
        Sent home;
        Sent elsewhere;
    };
    Split split(const std::vector<OutgoingPacket>& out, const SocketAddress& home) {
        Split s;
        std::array<std::uint8_t, mtu_cap> plain{};
        for (const auto& pkt : out) {
            if (pkt.cid != b().cid()) continue;
            EXPECT_TRUE(pkt.destination == home || pkt.destination == elsewhere);
            Sent& to = pkt.destination == home ? s.home : s.elsewhere;
            const auto span = std::span(plain).first(pkt.bytes.size() - transport_overhead);
            const auto type = b().session.open(pkt.bytes.span(), span);
            EXPECT_TRUE(type);
            if (!type) continue;
            to.bytes += pkt.bytes.size();
            if (*type == OuterType::Voice) ++to.voice;
            if (*type == OuterType::Keepalive) to.keepalives.emplace_back(span.begin(), span.end());
        }
        return s;
    }

    VoiceLink speaker = VoiceLink::plain();
};

TEST_F(EnginePath, ForgedSourceGetsAtMostThreeTimesItsBytesWhileVoiceStaysOnThePath) {
    struct Forged {
        const char* name;
        OuterType type;
        std::vector<std::uint8_t> payload;
    };
    const std::vector<Forged> cases = {
        {"an empty keepalive, the smallest packet", OuterType::Keepalive, {}},
        {"a keepalive with a long payload", OuterType::Keepalive, std::vector<std::uint8_t>(600, 0x11)},
        {"a forged answer to a challenge it never saw", OuterType::Keepalive,
         {path_challenge_tag, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"a floor release", OuterType::Control, {17, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71,
                                                  0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71,
                                                  0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71,
                                                  0x71, 0x71}},
        {"voice", OuterType::Voice, std::vector<std::uint8_t>(200, 0x22)},
    };
    for (const Forged& f : cases) {
        SCOPED_TRACE(f.name);
        form();
        const SocketAddress home = b().addr;
        const std::uint64_t forged_len = f.payload.size() + transport_overhead;
        // Everything for five seconds: voice from A every 20 ms, the timers every 10 ms.
        std::vector<OutgoingPacket> all;
        const auto keep = [&](std::vector<OutgoingPacket> out) {
            for (auto& p : out) all.push_back(std::move(p));
        };
        keep(speak(t0 + 10 * ms));
        keep(send_transport(b().session, f.type, f.payload, elsewhere, t0 + 15 * ms));
        EXPECT_EQ(engine->find_session(b().cid())->path, home);
        for (std::int64_t t = t0 + 20 * ms; t <= t0 + 5000 * ms; t += 10 * ms) {
            if ((t - t0) % (20 * ms) == 0) keep(speak(t));
            keep(tick(t));
        }
        const Split sent = split(all, home);
        const Sent& there = sent.elsewhere;
        EXPECT_GT(there.bytes, 0u) << "the new address is challenged";
        EXPECT_LE(there.bytes, 3 * forged_len);
        EXPECT_EQ(there.voice, 0u);
        for (const auto& k : there.keepalives) EXPECT_TRUE(is_path_challenge(k));
        EXPECT_GE(sent.home.voice, 200u) << "voice goes on to the proved address";
        // The check was given up: the session is counted where it is known to be again.
        const Session* s = engine->find_session(b().cid());
        EXPECT_EQ(s->peer, home);
        EXPECT_FALSE(s->path_check.has_value());
        EXPECT_EQ(engine->per_ip_count(elsewhere.ip), 0u);
        EXPECT_EQ(engine->per_ip_count(home.ip), 1u);
    }
}

TEST_F(EnginePath, HonestClientIsFollowedOnceItSendsTheChallengeBack) {
    form();
    const SocketAddress home = b().addr;
    const Sent first = split(keepalive(elsewhere, {}, t0 + 100 * ms), home).elsewhere;
    ASSERT_EQ(first.keepalives.size(), 1u) << "the challenge is the keepalive's answer";
    const std::vector<std::uint8_t> challenge = first.keepalives[0];
    ASSERT_TRUE(is_path_challenge(challenge));
    EXPECT_EQ(engine->per_ip_count(elsewhere.ip), 1u) << "counted where its packets come from";

    // Not yet proved: voice and an answer without the challenge's bytes still go home.
    EXPECT_EQ(split(speak(t0 + 120 * ms), home).home.voice, 1u);
    const Split plain = split(keepalive(elsewhere, {}, t0 + 130 * ms), home);
    EXPECT_EQ(plain.home.keepalives.size(), 1u);
    EXPECT_EQ(plain.elsewhere.bytes, 0u);
    std::vector<std::uint8_t> wrong = challenge;
    wrong[8] ^= 1;
    (void)keepalive(elsewhere, wrong, t0 + 140 * ms);
    EXPECT_EQ(engine->find_session(b().cid())->path, home);

    // The answer: from now on everything goes to the new address.
    const Split answered = split(keepalive(elsewhere, keepalive_answer(challenge), t0 + 150 * ms), home);
    EXPECT_EQ(answered.elsewhere.keepalives, std::vector<std::vector<std::uint8_t>>{{}});
    const Session* s = engine->find_session(b().cid());
    EXPECT_EQ(s->path, elsewhere);
    EXPECT_EQ(s->peer, elsewhere);
    EXPECT_FALSE(s->path_check.has_value());
    const Split voice = split(speak(t0 + 160 * ms), home);
    EXPECT_EQ(voice.elsewhere.voice, 1u);
    EXPECT_EQ(voice.home.voice, 0u);

    // Its old address is not proved any more: going back is checked like any move.
    const Split back = split(keepalive(home, {}, t0 + 200 * ms), home);
    ASSERT_EQ(back.home.keepalives.size(), 1u);
    EXPECT_TRUE(is_path_challenge(back.home.keepalives[0]));
    EXPECT_EQ(split(speak(t0 + 220 * ms), home).elsewhere.voice, 1u);
}

TEST_F(EnginePath, UnansweredChallengeIsRepeatedWithinItsBudgetThenGivenUp) {
    form();
    const SocketAddress home = b().addr;
    const auto challenges_in = [&](const std::vector<OutgoingPacket>& out) { return split(out, home).elsewhere.keepalives; };
    const std::int64_t t = t0 + 100 * ms;
    const auto first = challenges_in(keepalive(elsewhere, {}, t));   // 26 bytes in: 78 may go out
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(challenges_in(tick(t + 500 * ms)).empty()) << "not again within a second";
    const auto second = challenges_in(tick(t + 1000 * ms));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], first[0]) << "a repeat asks the same";
    EXPECT_TRUE(challenges_in(tick(t + 2000 * ms)).empty()) << "a third would pass three times the bytes received";
    // More bytes from there make room for the third and last.
    EXPECT_EQ(challenges_in(keepalive(elsewhere, {}, t + 2100 * ms)).size(), 1u);
    EXPECT_TRUE(challenges_in(keepalive(elsewhere, std::vector<std::uint8_t>(300, 0), t + 2900 * ms)).empty());
    EXPECT_EQ(engine->per_ip_count(elsewhere.ip), 1u);

    // Given up three seconds after it began: counted at home again, where everything still went.
    (void)tick(t + 3000 * ms);
    const Session* s = engine->find_session(b().cid());
    EXPECT_EQ(s->peer, home);
    EXPECT_FALSE(s->path_check.has_value());
    EXPECT_EQ(engine->per_ip_count(elsewhere.ip), 0u);

    // A late answer to the old check proves nothing; the next packet from there starts a new
    // check with fresh bytes, which the client answers.
    const auto late = challenges_in(keepalive(elsewhere, first[0], t + 3500 * ms));
    ASSERT_EQ(late.size(), 1u);
    EXPECT_NE(late[0], first[0]);
    EXPECT_EQ(engine->find_session(b().cid())->path, home);
    (void)keepalive(elsewhere, late[0], t + 3600 * ms);
    EXPECT_EQ(engine->find_session(b().cid())->path, elsewhere);
}

}  // namespace
}  // namespace mirantel::test
