// A sender and a receiver joined by a lossy, delayed channel through the flat entry points, with
// the engine's settings: voice frames every 20 ms, feedback flowing back, ticks every 2 ms.
// Every frame that arrives is byte-identical and arrives once; no frame is invented; losses are
// mostly repaired or retransmitted.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "linkcoding/rlc.h"
#include "proto/link_pair.h"
#include "tests/support/lossy_path.h"

namespace mirantel::linkcoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Times are in microseconds.
constexpr std::uint64_t ms = 1000;

// sent counts frames handed over, delivered counts distinct frames that came out, and repaired
// those flagged as rebuilt.
struct LinkResult {
    std::size_t sent = 0, delivered = 0, repaired = 0;
};

LinkResult run_link(std::uint32_t seed, double loss, double burst) {
    LinkResult result;
    void* sender = nullptr;
    void* receiver = nullptr;
    const RlcSenderConfig sc = voice_sender_config(default_link_mode);
    const RlcReceiverConfig rc = voice_receiver_config(default_link_mode);
    EXPECT_EQ(rlc_sender_create(&sc, &sender), RLC_OK);
    EXPECT_EQ(rlc_receiver_create(&rc, &receiver), RLC_OK);
    EXPECT_EQ(rlc_sender_set_max_ratio(sender, 0.5), RLC_OK);
    // The return path gets its own seed, for example 38 for seed 1, so losses in the two
    // directions do not follow the same pattern.
    test::LossyPath forward(seed, loss, burst), back(seed * 31 + 7, loss, burst);
    std::mt19937 rng(seed);
    std::map<std::uint32_t, Bytes> frames;  // by first byte pair: frame number
    std::map<std::uint32_t, int> seen;
    std::uint8_t buffer[2048];
    std::uint32_t length = 0;

    auto drain_sender = [&](std::uint64_t now) {
        while (rlc_sender_poll_packet(sender, buffer, sizeof buffer, &length) == RLC_OK) forward.send(buffer, length, now);
    };
    const std::uint64_t end = 30000 * ms;
    std::uint32_t frame_number = 0;
    for (std::uint64_t now = 2 * ms; now < end; now += 2 * ms) {
        // A frame is sent every tenth step. Sending stops a second before the end, which leaves
        // the last frames time to arrive or be recovered; 1,449 frames are sent in all.
        if (now % (20 * ms) == 0 && now < end - 1000 * ms) {
            Bytes f(20 + rng() % 100);
            for (auto& b : f) b = static_cast<std::uint8_t>(rng());
            // The number overwrites the first two random bytes. Frames have 20 to 119 bytes and
            // numbers stay below 65536, so it fits.
            f[0] = static_cast<std::uint8_t>(frame_number >> 8);
            f[1] = static_cast<std::uint8_t>(frame_number);
            frames[frame_number++] = f;
            rlc_sender_send_adu(sender, f.data(), static_cast<std::uint32_t>(f.size()), now + 240 * ms, now);
            drain_sender(now);
        }
        forward.deliver(now, [&](const Bytes& p) {
            const std::int32_t st = rlc_receiver_input(receiver, p.data(), static_cast<std::uint32_t>(p.size()), now);
            EXPECT_GE(st, 0) << "status " << st;
        });
        RlcAduInfo info{};
        info.struct_size = 16;
        while (rlc_receiver_poll_adu(receiver, &info, buffer, sizeof buffer) == RLC_OK) {
            EXPECT_GE(info.length, 2u);
            // The expectation above does not stop the loop, and a shorter frame would leave old
            // buffer bytes to be read as its number.
            if (info.length < 2) continue;
            const std::uint32_t n = (std::uint32_t{buffer[0]} << 8) | buffer[1];
            const auto it = frames.find(n);
            EXPECT_NE(it, frames.end()) << "invented frame " << n;
            if (it == frames.end()) continue;
            EXPECT_EQ(Bytes(buffer, buffer + info.length), it->second) << "frame " << n;
            EXPECT_EQ(++seen[n], 1) << "frame " << n << " delivered twice";
            result.repaired += info.repaired;
        }
        // The buffer is shared with the frame loop above, which has finished with it by now.
        if (rlc_receiver_poll_feedback(receiver, now, buffer, sizeof buffer, &length) == RLC_OK) {
            back.send(buffer, length, now);
        }
        back.deliver(now, [&](const Bytes& p) {
            rlc_sender_input_feedback(sender, p.data(), static_cast<std::uint32_t>(p.size()), now);
        });
        // Ticks after feedback has been handed in and before the drain, so packets caused by
        // either leave in the same step.
        rlc_sender_tick(sender, now);
        drain_sender(now);
    }
    result.sent = frames.size();
    result.delivered = seen.size();
    rlc_receiver_destroy(receiver);
    rlc_sender_destroy(sender);
    return result;
}

TEST(LinkRoundTrip, FramesArriveOnceAndIntactThroughLoss) {
    struct Case {
        const char* name;
        double loss, burst;
        double min_delivered;  // share of frames, loose: the point is that recovery works at all
    };
    const Case cases[] = {
        {"no loss", 0, 0, 1.0},
        {"5% random", 0.05, 0, 0.97},
        {"20% random", 0.20, 0, 0.85},
        {"bursts", 0.01, 0.03, 0.85},
    };
    for (const Case& c : cases) {
        // The seed fixes frame contents and is passed to both paths, so a failure can be repeated
        // from the printed seed.
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            const LinkResult r = run_link(seed, c.loss, c.burst);
            ASSERT_GT(r.sent, 1000u) << c.name;  // the loop really sent a stream
            EXPECT_GE(static_cast<double>(r.delivered), c.min_delivered * static_cast<double>(r.sent))
                << c.name << " seed " << seed << ": " << r.delivered << " of " << r.sent;
            // Only the 20% case must show repairs; without loss there is nothing to repair.
            if (c.loss > 0.1) {
                EXPECT_GT(r.repaired, 0u) << c.name;
            }
        }
    }
}

}  // namespace
}  // namespace mirantel::linkcoding
