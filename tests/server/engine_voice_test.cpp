// Voice relay through the engine at chosen instants: who may speak, what each member receives
// (decoded through a client's link coding receiver for UDP members, as it is for TCP members),
// how often a frame is counted, feedback in both directions, and link pairs following the
// room's coding mode.
#include <map>
#include <numeric>
#include <vector>

#include "proto/voice_link.h"
#include "tests/server/room_fixture.h"

namespace mirantel::test {
namespace {

constexpr std::int64_t t0 = 1000 * second;
constexpr std::int64_t ms = 1000;

using Bytes = std::vector<std::uint8_t>;

std::uint64_t at(std::int64_t now) { return static_cast<std::uint64_t>(now); }

Bytes frame_of(std::size_t n, std::uint8_t seed) {
    Bytes f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<std::uint8_t>(seed + i * 7);
    return f;
}

// Everything one member got from one engine call, by transport type.
struct Heard {
    std::vector<Bytes> voice;        // Voice payloads
    std::vector<Bytes> feedback;     // LinkFeedback payloads
    std::vector<bool> via_tcp;       // of the Voice packets
};

class EngineVoice : public RoomFixture {
protected:
    RoomId room = room_named(0x61);

    // Members 'A', 'B', ... (those named in `tcp` over the TLS fallback) in one room of `mode`,
    // 'A' its admin; then 'A' takes the floor at `grant_at`.
    void form_room(const std::string& names, const std::string& tcp = "", std::uint8_t mode = 1) {
        for (const char n : names) {
            const bool via_tcp = tcp.find(n) != std::string::npos;
            const auto i = static_cast<std::uint8_t>(clients.size() + 1);
            add_client(t0, udp_addr(10, 0, 0, i, static_cast<std::uint16_t>(41000 + i)), via_tcp);
            links.emplace(n, via_tcp ? VoiceLink::plain() : *VoiceLink::coded(mode));
        }
        RoomClient& a = member('A');
        join(a, room, t0, mode);
        std::vector<RosterEntry> roster{a.entry(1, true)};
        std::vector<RoomClient*> rest;
        for (std::size_t i = 1; i < clients.size(); ++i) rest.push_back(clients[i].get());
        if (!rest.empty()) admit(a, room, rest, roster, t0);
        ASSERT_EQ(engine->find_room(room)->members.size(), clients.size());
    }

    void grant(char who, std::int64_t at) {
        control(member(who), FloorRequest{room, 0}, at);
        ASSERT_TRUE(engine->find_room(room)->floor.held_by(member(who).cid()));
    }

    RoomClient& member(char who) { return *clients.at(static_cast<std::size_t>(who - 'A')); }
    VoiceLink& link(char who) { return links.at(who); }

    // One frame from `who` through its voice link: coded for UDP, as it is for TCP.
    std::vector<OutgoingPacket> speak(char who, std::span<const std::uint8_t> frame, std::int64_t now) {
        RoomClient& c = member(who);
        EXPECT_EQ(link(who).send_frame(frame, at(now)), VoiceStatus::ok);
        std::vector<OutgoingPacket> out;
        VoicePacket p;
        while (link(who).poll_packet(at(now), p)) {
            for (auto& o : send_transport(c.session, p.type, p.payload.span(), c.addr, now, c.via_tcp)) {
                out.push_back(std::move(o));
            }
        }
        return out;
    }

    Heard heard(char who, const std::vector<OutgoingPacket>& out) {
        Heard h;
        for (Opened& o : open_all(member(who), out)) {
            if (o.type == OuterType::Voice) {
                h.voice.push_back(std::move(o.payload));
                h.via_tcp.push_back(o.via_tcp);
            }
            if (o.type == OuterType::LinkFeedback) h.feedback.push_back(std::move(o.payload));
        }
        return h;
    }

    // The frames `who` decodes from what it heard (its Voice payloads as they are over TCP).
    std::vector<Bytes> frames_in(char who, const Heard& h, std::int64_t now) {
        std::vector<Bytes> frames;
        for (const Bytes& p : h.voice) EXPECT_EQ(link(who).take(OuterType::Voice, p, at(now)), VoiceStatus::ok);
        VoiceFrame f;
        while (link(who).next_frame(f)) frames.push_back(f.bytes);
        return frames;
    }

    std::uint64_t relayed() const { return engine->counters().voice_frames_relayed; }

    std::map<char, VoiceLink> links;
};

TEST_F(EngineVoice, OnlyTheHolderWithinItsTurnIsRelayed) {
    struct Row {
        const char* name;
        char speaker;
        std::int64_t earlier;   // a voice packet before `at` (0: none)
        std::int64_t at;        // after the grant
        bool relayed;
    };
    const std::vector<Row> rows = {
        {"holder's first voice 1.4 s after the grant", 'A', 0, 1400 * ms, true},
        {"holder's first voice 1.6 s after the grant", 'A', 0, 1600 * ms, false},
        {"holder after 1.4 s of silence", 'A', 500 * ms, 1900 * ms, true},
        {"holder after 1.6 s of silence", 'A', 500 * ms, 2100 * ms, false},
        {"a member that does not hold the floor", 'B', 0, 100 * ms, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        clients.clear();
        links.clear();
        make_engine();
        form_room("ABC");
        grant('A', t0);
        if (r.earlier != 0) {
            ASSERT_FALSE(speak('A', frame_of(60, 1), t0 + r.earlier).empty());
        }
        const auto before = engine->counters();
        const Bytes frame = frame_of(60, 2);
        const auto out = speak(r.speaker, frame, t0 + r.at);
        EXPECT_EQ(relayed() - before.voice_frames_relayed, r.relayed ? 1u : 0u);
        EXPECT_EQ(engine->counters().rejected_packets, before.rejected_packets) << "refusals are not counted";
        for (const char listener : {'B', 'C'}) {
            if (listener == r.speaker) continue;
            const Heard h = heard(listener, out);
            if (r.relayed) {
                const auto frames = frames_in(listener, h, t0 + r.at);
                ASSERT_FALSE(frames.empty());
                EXPECT_EQ(frames.back(), frame);
            } else {
                EXPECT_TRUE(h.voice.empty());
            }
        }
    }
}

TEST_F(EngineVoice, OneFrameCountsOnceAndReachesEveryOtherMemberInMemberOrder) {
    form_room("ABCD");
    grant('A', t0);
    std::vector<Bytes> sent;
    for (int i = 0; i < 5; ++i) {
        const std::int64_t now = t0 + (100 + 20 * i) * ms;
        sent.push_back(frame_of(60 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
        const auto out = speak('A', sent.back(), now);
        EXPECT_EQ(relayed(), static_cast<std::uint64_t>(i + 1));
        // The first packet for each recipient comes in the order of the member map.
        std::vector<std::uint32_t> order;
        for (const auto& pkt : out) {
            if (pkt.cid != member('A').cid() && std::find(order.begin(), order.end(), *pkt.cid) == order.end()) {
                order.push_back(*pkt.cid);
            }
        }
        std::vector<std::uint32_t> members;
        for (const auto& [cid, key] : engine->find_room(room)->members) {
            if (cid != member('A').cid()) members.push_back(cid);
        }
        EXPECT_EQ(order, members);
        for (const char listener : {'B', 'C', 'D'}) {
            const auto frames = frames_in(listener, heard(listener, out), now);
            ASSERT_EQ(frames.size(), 1u) << listener;
            EXPECT_EQ(frames[0], sent.back()) << listener;
        }
        EXPECT_TRUE(heard('A', out).voice.empty()) << "the speaker does not hear itself";
    }
}

TEST_F(EngineVoice, TcpHolderReachesTcpMembersPlainAndUdpMembersThroughTheirSenders) {
    form_room("ABC", "AB");
    ASSERT_FALSE(engine->find_session(member('A').cid())->link.has_value());
    ASSERT_TRUE(engine->find_session(member('C').cid())->link.has_value());
    grant('A', t0);
    const Bytes frame = frame_of(200, 9);
    const auto out = speak('A', frame, t0 + 20 * ms);
    EXPECT_EQ(relayed(), 1u);

    const Heard b = heard('B', out);
    ASSERT_EQ(b.voice.size(), 1u);
    EXPECT_EQ(b.voice[0], frame);
    EXPECT_TRUE(b.via_tcp[0]);

    const Heard c = heard('C', out);
    ASSERT_FALSE(c.voice.empty());
    EXPECT_NE(c.voice[0], frame) << "coded, not plain";
    const auto frames = frames_in('C', c, t0 + 20 * ms);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], frame);
}

TEST_F(EngineVoice, SpeakerGetsFeedbackItsSenderAccepts) {
    form_room("AB");
    grant('A', t0);
    std::vector<Bytes> feedback;
    for (int i = 0; i < 4; ++i) {
        const std::int64_t now = t0 + (100 + 20 * i) * ms;
        for (Bytes& f : heard('A', speak('A', frame_of(60, 3), now)).feedback) feedback.push_back(std::move(f));
    }
    // Feedback goes out at the first packet, then after every second one (within 80 ms).
    ASSERT_EQ(feedback.size(), 2u);
    for (const Bytes& f : feedback) {
        EXPECT_EQ(link('A').take(OuterType::LinkFeedback, f, at(t0 + 200 * ms)), VoiceStatus::ok);
    }
    EXPECT_EQ(link('A').counters().packets_rejected, 0u);
}

TEST_F(EngineVoice, LinkFeedbackFromATcpSessionChangesNothing) {
    form_room("AB", "B");
    grant('A', t0);
    ASSERT_FALSE(speak('A', frame_of(60, 4), t0 + 20 * ms).empty());
    // A well-formed feedback packet, as a coded listener of A's stream would make it.
    VoiceLink listener = *VoiceLink::coded(1);
    ASSERT_EQ(link('A').send_frame(frame_of(60, 5), at(t0 + 30 * ms)), VoiceStatus::ok);
    VoicePacket p;
    while (link('A').poll_packet(at(t0 + 30 * ms), p)) (void)listener.take(p.type, p.payload.span(), at(t0 + 30 * ms));
    ASSERT_TRUE(listener.poll_packet(at(t0 + 30 * ms), p));
    ASSERT_EQ(p.type, OuterType::LinkFeedback);
    const Bytes payload(p.payload.span().begin(), p.payload.span().end());
    const auto before = engine->counters();
    RoomClient& b = member('B');
    EXPECT_TRUE(send_transport(b.session, OuterType::LinkFeedback, payload, b.addr, t0 + 40 * ms, true).empty());
    const auto after = engine->counters();
    EXPECT_EQ(after.rejected_packets, before.rejected_packets);
    EXPECT_EQ(after.voice_frames_relayed, before.voice_frames_relayed);
    EXPECT_EQ(engine->find_session(b.cid())->last_rx, t0 + 40 * ms) << "an authentic packet all the same";
}

TEST_F(EngineVoice, LinkPairsFollowTheRoomsMode) {
    // 'A' founds the room in mode 2; 'B' and 'C' are admitted with pairs made in mode 1.
    form_room("ABC", "C", 2);
    EXPECT_EQ(engine->find_session(member('A').cid())->link->mode(), 2);
    EXPECT_EQ(engine->find_session(member('B').cid())->link->mode(), 2);
    EXPECT_FALSE(engine->find_session(member('C').cid())->link.has_value());
    RoomClient& outsider = add_client(t0);
    EXPECT_EQ(engine->find_session(outsider.cid())->link->mode(), 1);

    // The 80-byte symbols of mode 2 go both ways.
    grant('A', t0);
    const Bytes frame = frame_of(150, 6);
    const auto out = speak('A', frame, t0 + 20 * ms);
    const auto frames = frames_in('B', heard('B', out), t0 + 20 * ms);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], frame);
}

TEST_F(EngineVoice, TickSendsFeedbackDueByTimeOnlyToSessionsWithPairs) {
    form_room("ABC", "C");
    grant('A', t0);
    // The first packet is answered at once; the second is too soon, by count and by time.
    EXPECT_EQ(heard('A', speak('A', frame_of(60, 7), t0 + 10 * ms)).feedback.size(), 1u);
    EXPECT_TRUE(heard('A', speak('A', frame_of(60, 8), t0 + 20 * ms)).feedback.empty());
    const struct {
        std::int64_t at;
        std::size_t feedback;
    } ticks[] = {{60 * ms, 0}, {89 * ms, 0}, {90 * ms, 1}, {120 * ms, 0}};
    for (const auto& t : ticks) {
        std::vector<OutgoingPacket> out;
        engine->tick(t0 + t.at, out);
        EXPECT_EQ(heard('A', out).feedback.size(), t.feedback) << t.at;
        const Heard c = heard('C', out);
        EXPECT_TRUE(c.voice.empty() && c.feedback.empty());
    }
}

}  // namespace
}  // namespace mirantel::test
