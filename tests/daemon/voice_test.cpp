// Voice through the real miranteld on loopback UDP: three clients of the client library form a
// room, one takes the floor and speaks 500 frames paced at 20 ms, and the other two hear them --
// every one, in order and byte-identical on a clean path; and, with a tenth of every client's
// datagrams dropped in both directions by the clients' own seeded shim, nearly all of them
// within the 240 ms the relay gives each frame.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/daemon/running_server.h"
#include "testkit/voice_peer.h"

namespace mirantel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t ms = 1000;
constexpr std::size_t frame_count = 500;

// What one listener heard.
struct Heard {
    std::vector<std::uint32_t> order;   // frame numbers as they came
    std::size_t corrupt = 0;            // not a frame that was spoken, byte for byte
    std::size_t in_time = 0;            // within 240 ms of the speaker's send
};

class VoiceOverTheWire : public RunningServer {
protected:
    void SetUp() override {
        RunningServer::SetUp();
        hub_ = std::make_unique<PeerHub>(udp_, server_public_);
        for (std::uint8_t i = 1; i <= 3; ++i) {
            VoicePeer* p = hub_->add_peer(hub_->add_socket(IpAddress::v4(127, 0, 0, i)));
            ASSERT_NE(p, nullptr);
            peers_.push_back(p);
        }
        RoomId room;
        room.fill(0x7A);
        book_ = std::make_unique<RoomBook>(room, *peers_[0]);
        ASSERT_TRUE(form_room(*hub_, *book_, *peers_[0], {peers_[1], peers_[2]}));
        ASSERT_TRUE(take_floor(*hub_, *book_, *peers_[0]));
    }

    // The speaker says `frame_count` frames at 50 a second; the listeners' links are ticked
    // every 2 ms and every socket is read as datagrams come. Ends once every listener heard
    // every frame, or a second after the last frame.
    std::vector<Heard> talk(std::uint32_t seed) {
        VoicePeer& speaker = *peers_[0];
        const std::vector<VoicePeer*> listeners = {peers_[1], peers_[2]};
        std::vector<Heard> heard(listeners.size());
        std::vector<Bytes> spoken;
        std::vector<std::uint64_t> spoken_at;
        std::mt19937 rng(seed);
        VoiceFrame frame;

        const std::uint64_t start = now_us();
        std::uint64_t next_frame = start, next_tick = start;
        const std::uint64_t give_up = start + frame_count * 20 * ms + 1000 * ms;
        auto everything_heard = [&] {
            for (const Heard& h : heard) {
                if (h.order.size() < frame_count) return false;
            }
            return true;
        };
        for (std::uint64_t now = start; now < give_up && !everything_heard(); now = now_us()) {
            if (spoken.size() < frame_count && now >= next_frame) {
                Bytes f(60 + rng() % 100);
                for (auto& b : f) b = static_cast<std::uint8_t>(rng());
                store_be32(f.data(), static_cast<std::uint32_t>(spoken.size()));
                EXPECT_EQ(speaker.link().send_frame(f, now), VoiceStatus::ok);
                speaker.flush(now);
                spoken.push_back(std::move(f));
                spoken_at.push_back(now);
                next_frame += 20 * ms;
            }
            if (now >= next_tick) {
                for (VoicePeer* p : peers_) {
                    p->link().tick(now);
                    p->flush(now);
                }
                next_tick = now + 2 * ms;
            }
            const std::uint64_t wake = std::min(next_tick, spoken.size() < frame_count ? next_frame : next_tick);
            hub_->pump(static_cast<std::int64_t>(wake > now ? wake - now : 0));
            const std::uint64_t arrived = now_us();
            for (std::size_t i = 0; i < listeners.size(); ++i) {
                while (listeners[i]->link().next_frame(frame)) {
                    const std::uint32_t n = frame.bytes.size() >= 4 ? load_be32(frame.bytes.data()) : ~0u;
                    if (n >= spoken.size() || frame.bytes != spoken[n]) {
                        ++heard[i].corrupt;
                        continue;
                    }
                    heard[i].order.push_back(n);
                    heard[i].in_time += arrived - spoken_at[n] <= 240 * ms;
                }
            }
        }
        EXPECT_EQ(spoken.size(), frame_count);
        return heard;
    }

    std::unique_ptr<PeerHub> hub_;
    std::unique_ptr<RoomBook> book_;
    std::vector<VoicePeer*> peers_;
};

TEST_F(VoiceOverTheWire, ListenersHearEveryFrameInOrderAndIntact) {
    const std::vector<Heard> heard = talk(1);
    std::vector<std::uint32_t> expected(frame_count);
    for (std::uint32_t i = 0; i < frame_count; ++i) expected[i] = i;
    for (const Heard& h : heard) {
        EXPECT_EQ(h.corrupt, 0u);
        EXPECT_EQ(h.order, expected);
    }
}

TEST_F(VoiceOverTheWire, TenPercentDatagramLossBothWaysIsRecoveredInTime) {
    std::uint32_t seed = 16;
    for (VoicePeer* p : peers_) p->wire().shim.set(0.10, ++seed);
    const std::vector<Heard> heard = talk(2);
    std::size_t dropped = 0;
    for (VoicePeer* p : peers_) dropped += p->wire().shim.dropped();
    EXPECT_GT(dropped, 200u);   // the shim really dropped datagrams
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const Heard& h = heard[i];
        EXPECT_EQ(h.corrupt, 0u);
        std::vector<std::uint32_t> sorted = h.order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a frame heard twice";
        const double share = static_cast<double>(h.in_time) / frame_count;
        std::printf("listener %zu: %zu of %zu frames heard, %.1f %% within 240 ms (%zu datagrams dropped)\n", i,
                    h.order.size(), frame_count, share * 100, dropped);
        RecordProperty("listener" + std::to_string(i) + "_in_time_permille", static_cast<int>(share * 1000));
        EXPECT_GE(share, 0.99);
    }
}

}  // namespace
}  // namespace mirantel::test
