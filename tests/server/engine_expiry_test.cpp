// An engine ticked only at the times its next_expiry names must send what an engine ticked every
// 2000 us sends, each packet at most one tick period apart: the same script of packets goes to
// two engines, one on the fixed tick, one on its own deadlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/time_math.h"
#include "proto/voice_link.h"
#include "testkit/bench_room.h"

namespace mirantel {
namespace {

constexpr std::int64_t tick_us = 2000;
constexpr std::size_t members = 4;   // one speaker, three listeners
constexpr std::int64_t start = bench::room_t0 + 1'000'000;

struct Sent {
    std::uint8_t type;
    std::size_t length;
    std::int64_t at;
};

// What one run of the script sent, per destination member.
using Trace = std::map<std::size_t, std::vector<Sent>>;

// One step of the script: at `at`, the speaker sends what `make` seals with its session (the
// sealing runs on each engine's own copy of the room, so both runs see the same plaintexts).
struct Step {
    std::int64_t at;   // from member 0, the speaker
    std::function<void(bench::RoomBench&, std::vector<PacketBytes>&)> make;
};

class ScriptRun {
public:
    explicit ScriptRun(bool fixed_tick) : fixed_(fixed_tick), room_(bench::form_room(members)) {
        speaker_link_.emplace(*VoiceLink::coded(1));
    }

    // Feeds the script, ticking on the fixed grid or at the engine's deadlines (never two ticks
    // closer than tick_us, as the I/O loop does), until `end`.
    Trace play(const std::vector<Step>& script, std::int64_t end) {
        std::int64_t last_tick = start - tick_us;
        std::int64_t clock = start;
        std::size_t next = 0;
        for (;;) {
            const std::int64_t packet_at = next < script.size() ? script[next].at : no_expiry;
            const std::int64_t earliest = last_tick + tick_us;
            const std::int64_t tick_at = fixed_ ? earliest : std::max(room_.engine->next_expiry(clock), earliest);
            clock = std::min(packet_at, tick_at);
            if (clock > end) break;
            if (packet_at <= tick_at) {   // in one pass the packets come before the tick
                std::vector<PacketBytes> packets;
                script[next].make(room_, packets);
                for (const auto& p : packets) {
                    (void)room_.engine->handle_packet(room_.people[0].addr, false, p.span(), clock, room_.out);
                }
                ++next;
            } else {
                room_.engine->tick(clock, room_.out);
                ++ticks_;
                last_tick = clock;
            }
            record(clock);
        }
        return trace_;
    }

    bench::RoomBench& room() { return room_; }
    VoiceLink& speaker_link() { return *speaker_link_; }
    std::size_t ticks() const { return ticks_; }

private:
    void record(std::int64_t at) {
        for (const OutgoingPacket& p : room_.out) {
            for (std::size_t i = 0; i < room_.people.size(); ++i) {
                if (room_.people[i].addr == p.destination) {
                    trace_[i].push_back({p.bytes.span()[0], p.bytes.span().size(), at});
                }
            }
        }
        room_.out.clear();
    }

    bool fixed_;
    bench::RoomBench room_;
    std::optional<VoiceLink> speaker_link_;
    Trace trace_;
    std::size_t ticks_ = 0;
};

// The speaker takes the floor and talks for 2 s with every fifth packet lost on the way in
// (repairs are spread over time, feedback is due by packets and by time), stops (its turn ends
// by the timer 1.5 s later), then everyone stays silent until the idle sessions are evicted at
// 90 s by a sweep.
TEST(EngineExpiry, TickingAtTheDeadlinesItNamesMissesNoneByMoreThanATick) {
    ASSERT_TRUE(crypto::crypto_init());
    ScriptRun fixed(true), own(false);
    // The voice steps need the run's own speaker link, so each run builds its script around it.
    const auto script_for = [](ScriptRun& run) {
        std::vector<Step> steps;
        steps.push_back({start, [](bench::RoomBench& b, std::vector<PacketBytes>& out) {
                             out = *b.people[0].channel.seal(b.people[0].session, FloorRequest{b.room, 0});
                         }});
        std::vector<std::uint8_t> frame(60, 0x3C);
        for (int i = 0; i < 100; ++i) {
            const std::int64_t at = start + 20'000 * (i + 1) + 137 * (i % 3);
            steps.push_back({at, [&run, i, at, frame](bench::RoomBench& b, std::vector<PacketBytes>& out) mutable {
                                 frame[0] = static_cast<std::uint8_t>(i);
                                 VoiceLink& link = run.speaker_link();
                                 (void)link.send_frame(frame, static_cast<std::uint64_t>(at));
                                 VoicePacket p;
                                 while (link.poll_packet(static_cast<std::uint64_t>(at), p)) {
                                     if (i % 5 == 4) continue;   // lost before the server
                                     PacketBytes sealed;
                                     (void)b.people[0].session.seal(p.type, p.payload.span(), sealed);
                                     out.push_back(sealed);
                                 }
                             }});
        }
        return steps;
    };
    const std::int64_t end = start + 95'000'000;
    const Trace expected = fixed.play(script_for(fixed), end);
    const Trace got = own.play(script_for(own), end);

    // Each packet of the fixed tick must have its twin (same type and length) sent at most one
    // tick period apart; two packets due within one period may leave in either order.
    ASSERT_EQ(got.size(), expected.size());
    std::size_t compared = 0;
    for (const auto& [member, sent] : expected) {
        std::vector<Sent> mine = got.at(member);
        EXPECT_EQ(mine.size(), sent.size()) << "member " << member;
        for (const Sent& want : sent) {
            const auto twin = std::find_if(mine.begin(), mine.end(), [&](const Sent& s) {
                return s.type == want.type && s.length == want.length && std::abs(s.at - want.at) <= tick_us;
            });
            if (twin == mine.end()) {
                ADD_FAILURE() << "member " << member << ": no twin within a tick of type " << int{want.type}
                              << ", " << want.length << " bytes at " << want.at - start;
                continue;
            }
            mine.erase(twin);
            ++compared;
        }
    }
    EXPECT_GT(compared, 300u) << "the script relays voice, repairs, feedback and the floor's end";
    // The point of it: the fixed tick runs 47 500 times over the 95 s; the deadlines need a few hundred.
    EXPECT_LT(own.ticks() * 20, fixed.ticks()) << own.ticks() << " against " << fixed.ticks();
    EXPECT_EQ(own.room().engine->session_count(), 0u) << "the idle sessions were evicted";
    EXPECT_EQ(fixed.room().engine->session_count(), 0u);
}

}  // namespace
}  // namespace mirantel
