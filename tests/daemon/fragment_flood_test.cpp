// Hundreds of sessions each holding the largest partial control messages they may, against the
// real server: its resident memory stays within the reassembly budget (far below what the
// sessions sent), an honest room meanwhile admits a member, takes the floor and is heard, the
// memory goes back once the partial messages expire, and a second round of the same flood
// finds it again instead of growing (Linux: the test reads /proc/<pid>/status).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon/running_server.h"
#include "testkit/partial_messages.h"
#include "testkit/voice_peer.h"

namespace mirantel::test {
namespace {

constexpr std::uint64_t ms = 1000;
constexpr std::size_t flood_addresses = 12;   // 32 sessions each: 384 sessions
constexpr std::size_t sessions_per_address = 32;
constexpr long mb = 1024;   // in KB
// What the server may hold in partial messages by default (16 MiB), with room for everything
// else that a flood of datagrams moves through the process.
constexpr long held_at_most_kb = 16 * mb + 16 * mb;
constexpr long absolute_cap_kb = 150 * mb;
constexpr std::size_t spoken_frames = 25;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

class FragmentFlood : public RunningServer {
protected:
    void SetUp() override {
        server_deadline_ = std::chrono::milliseconds(120'000);
        if (address_sanitizer) {
            // The sanitizer keeps freed heap blocks out of use for a while to catch stale
            // pointers; here that would count every packet's short-lived blocks as memory held.
            const char* given = std::getenv("ASAN_OPTIONS");
            env_["ASAN_OPTIONS"] = std::string(given ? given : "") + ":quarantine_size_mb=0";
        }
        RunningServer::SetUp();
        hub_ = std::make_unique<PeerHub>(udp_, server_public_);
        for (std::uint8_t i = 1; i <= 4; ++i) {
            VoicePeer* p = hub_->add_peer(hub_->add_socket(IpAddress::v4(127, 0, 0, i)));
            ASSERT_NE(p, nullptr);
            honest_.push_back(p);
        }
        RoomId room;
        room.fill(0x3C);
        book_ = std::make_unique<RoomBook>(room, *honest_[0]);
        ASSERT_TRUE(form_room(*hub_, *book_, *honest_[0], {honest_[1], honest_[2]}));
        for (std::size_t a = 0; a < flood_addresses; ++a) {
            PeerSocket& wire = hub_->add_socket(IpAddress::v4(127, 0, 2, static_cast<std::uint8_t>(a + 1)));
            for (std::size_t i = 0; i < sessions_per_address; ++i) {
                VoicePeer* p = hub_->add_peer(wire);
                ASSERT_NE(p, nullptr) << "attacker handshake " << a << "/" << i;
                attackers_.push_back(p);
            }
            child_->pump(0);
        }
    }

    long rss() const { return resident_kb(child_->pid()); }

    // Every attacker sends its four partial messages; the highest resident memory seen meanwhile.
    long flood(std::uint32_t first_id) {
        long peak = rss();
        for (std::size_t i = 0; i < attackers_.size(); ++i) {
            sent_ += send_partial_messages(*attackers_[i], first_id);
            // A pause every 16 sessions lets the server keep up, so that it holds what was sent.
            if (i % 16 == 15) {
                hub_->pump(static_cast<std::int64_t>(5 * ms));
                child_->pump(0);
                peak = std::max(peak, rss());
            }
        }
        hub_->pump(static_cast<std::int64_t>(200 * ms));
        return std::max(peak, rss());
    }

    // The speaker says `spoken_frames` frames at 50 a second; how many each listener heard, and
    // how many of those within the 240 ms the relay gives a frame.
    struct Heard {
        std::size_t frames = 0, in_time = 0;
    };
    std::vector<Heard> talk(VoicePeer& speaker, const std::vector<VoicePeer*>& listeners) {
        std::vector<Heard> heard(listeners.size());
        std::vector<std::uint64_t> spoken_at;
        VoiceFrame frame;
        const std::uint64_t start = now_us();
        std::uint64_t next_frame = start, next_tick = start;
        std::size_t said = 0;
        const auto all_heard = [&] {
            return std::all_of(heard.begin(), heard.end(), [](const Heard& h) { return h.frames >= spoken_frames; });
        };
        for (std::uint64_t now = start; now < start + spoken_frames * 20 * ms + 2000 * ms && !all_heard();
             now = now_us()) {
            if (said < spoken_frames && now >= next_frame) {
                std::vector<std::uint8_t> f(60, static_cast<std::uint8_t>(said));
                EXPECT_EQ(speaker.link().send_frame(f, now), VoiceStatus::ok);
                speaker.flush(now);
                spoken_at.push_back(now);
                ++said;
                next_frame += 20 * ms;
            }
            if (now >= next_tick) {
                for (VoicePeer* p : honest_) {
                    p->link().tick(now);
                    p->flush(now);
                }
                next_tick = now + 2 * ms;
            }
            hub_->pump(static_cast<std::int64_t>(2 * ms));
            const std::uint64_t arrived = now_us();
            for (std::size_t i = 0; i < listeners.size(); ++i) {
                while (listeners[i]->link().next_frame(frame)) {
                    if (frame.bytes.size() != 60 || frame.bytes[0] >= spoken_at.size()) continue;
                    ++heard[i].frames;
                    heard[i].in_time += arrived - spoken_at[frame.bytes[0]] <= 240 * ms;
                }
            }
        }
        return heard;
    }

    std::unique_ptr<PeerHub> hub_;
    std::unique_ptr<RoomBook> book_;
    std::vector<VoicePeer*> honest_;
    std::vector<VoicePeer*> attackers_;
    std::size_t sent_ = 0;
};

TEST_F(FragmentFlood, MemoryStaysWithinTheBudgetAndComesBackWhileAnHonestRoomWorks) {
    const long idle = rss();
    ASSERT_GT(idle, 0);
    const long peak1 = flood(1);
    const double sent_mb = static_cast<double>(sent_ * fragment_data_max) / (1024.0 * 1024.0);
    std::printf("round 1: %zu sessions sent %zu fragments (%.0f MB of partial messages); RSS %ld KB idle -> %ld KB\n",
                attackers_.size(), sent_, sent_mb, idle, peak1);
    EXPECT_LT(peak1, absolute_cap_kb);
    EXPECT_LT(peak1 - idle, held_at_most_kb) << "the partial messages were not bounded all together";
    const auto full = wait_event("OVERLOAD_DROP");
    ASSERT_TRUE(full) << "the budget never filled";
    EXPECT_EQ((*full)["msg"], "reassembly_full");

    // While the flood's partial messages fill the budget, the honest room admits a member, gives
    // the floor and relays voice.
    VoicePeer& joiner = *honest_[3];
    ASSERT_TRUE(form_room(*hub_, *book_, *honest_[0], {&joiner}));
    ASSERT_TRUE(take_floor(*hub_, *book_, *honest_[0]));
    const std::vector<Heard> heard = talk(*honest_[0], {honest_[1], honest_[2], &joiner});
    for (std::size_t i = 0; i < heard.size(); ++i) {
        std::printf("listener %zu heard %zu of %zu frames, %zu within 240 ms\n", i, heard[i].frames, spoken_frames,
                    heard[i].in_time);
        EXPECT_EQ(heard[i].frames, spoken_frames) << "listener " << i;
        EXPECT_EQ(heard[i].in_time, spoken_frames) << "listener " << i;
    }

    // The partial messages expire 10 s after their first fragment; the memory then goes back.
    long after = rss();
    const std::uint64_t until = now_us() + static_cast<std::uint64_t>(partial_lifetime_us) + 8'000'000;
    while (after > idle + idle / 10 + 2 * mb && now_us() < until) {
        hub_->pump(static_cast<std::int64_t>(100 * ms));
        child_->pump(0);
        after = rss();
    }
    std::printf("after expiry: RSS %ld KB (%+.1f %% of idle)\n", after,
                100.0 * static_cast<double>(after - idle) / static_cast<double>(idle));
    EXPECT_LE(after, idle + idle / 10 + 2 * mb) << "the memory of the expired partial messages stayed";

    // The same flood again reuses that memory.
    const long peak2 = flood(1 + max_partial_messages);
    std::printf("round 2: RSS %ld KB -> %ld KB (round 1 peak %ld KB)\n", after, peak2, peak1);
    EXPECT_LT(peak2, peak1 + 4 * mb) << "a second round grew the memory";
    RecordProperty("rss_idle_kb", static_cast<int>(idle));
    RecordProperty("rss_round1_kb", static_cast<int>(peak1));
    RecordProperty("rss_after_kb", static_cast<int>(after));
    RecordProperty("rss_round2_kb", static_cast<int>(peak2));
}

}  // namespace
}  // namespace mirantel::test
