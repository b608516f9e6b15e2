// A link pair's next_due may be early but never late: whenever it names a time after `now`,
// servicing the pair at `now` (sender timers, due feedback, queued packets) must yield nothing.
// Two pairs talk to each other over a lossy, delayed path on a 2000 us grid, with repairs
// spread over time, feedback both ways and retransmissions once an RTT is known.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "proto/link_pair.h"

namespace mirantel {
namespace {

constexpr std::int64_t grid_us = 2000;
constexpr std::int64_t path_delay_us = 30'000;

struct InTransit {
    std::int64_t arrives;
    bool feedback;
    std::vector<std::uint8_t> bytes;
};

struct End {
    explicit End(LinkPair p) : pair(std::move(p)) {}
    LinkPair pair;
    std::deque<InTransit> inbox;   // what the other end sent, in arrival order
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(std::max(link_frame_capacity, link_packet_capacity));
    std::size_t serviced_with_output = 0;
};

// Every seventh packet of either kind is lost; the rest arrive path_delay_us later.
void send_over(End& to, std::size_t& counter, bool feedback, std::span<const std::uint8_t> bytes, std::int64_t now) {
    if (++counter % 7 == 0) return;
    to.inbox.push_back({now + path_delay_us, feedback, {bytes.begin(), bytes.end()}});
}

void drain(End& from, End& to, std::size_t& counter, std::int64_t now) {
    while (const auto n = from.pair.poll_packet(from.buffer)) send_over(to, counter, false, std::span(from.buffer).first(*n), now);
}

TEST(LinkPairDue, NeverLaterThanTheWorkAPairHas) {
    End a(*LinkPair::create(1)), b(*LinkPair::create(1));
    std::size_t counter = 0;
    std::size_t quiet_checks = 0;
    std::vector<std::uint8_t> frame(60, 0x21);
    const std::int64_t t0 = 5'000'000;
    for (std::int64_t now = t0; now < t0 + 6'000'000; now += grid_us) {
        End* ends[2] = {&a, &b};
        for (int side = 0; side < 2; ++side) {
            End& self = *ends[side];
            End& other = *ends[1 - side];
            // Arrivals first, as one pass of the loop takes its datagrams before its tick.
            while (!self.inbox.empty() && self.inbox.front().arrives <= now) {
                const InTransit in = std::move(self.inbox.front());
                self.inbox.pop_front();
                if (in.feedback) {
                    (void)self.pair.take_feedback(in.bytes, now);
                } else {
                    (void)self.pair.receive(in.bytes, now);
                    while (self.pair.next_frame(self.buffer)) {
                    }
                }
                drain(self, other, counter, now);
                if (const auto n = self.pair.poll_feedback(now, self.buffer)) {
                    send_over(other, counter, true, std::span(self.buffer).first(*n), now);
                }
            }
            // Both talk for 2 s in turns of 1 s, 50 frames a second.
            const std::int64_t since = now - t0;
            const bool talking = since < 4'000'000 && (since / 1'000'000) % 2 == side;
            if (talking && since % 20'000 == 0) {
                frame[0] = static_cast<std::uint8_t>(since / 20'000);
                (void)self.pair.send_frame(frame, now);
                drain(self, other, counter, now);
            }
            // The service a tick would give, checked against what next_due said just before.
            const std::optional<std::int64_t> due = self.pair.next_due(now);
            self.pair.tick(now);
            bool produced = false;
            if (const auto n = self.pair.poll_feedback(now, self.buffer)) {
                produced = true;
                send_over(other, counter, true, std::span(self.buffer).first(*n), now);
            }
            while (const auto n = self.pair.poll_packet(self.buffer)) {
                produced = true;
                send_over(other, counter, false, std::span(self.buffer).first(*n), now);
            }
            if (produced) {
                ++self.serviced_with_output;
                ASSERT_TRUE(due.has_value()) << "side " << side << " at " << since;
                EXPECT_LE(*due, now) << "side " << side << " at " << since;
            } else if (!due || *due > now) {
                ++quiet_checks;
            }
        }
    }
    // Ticks had work (repairs, retransmissions, timed feedback), and most grid points had none.
    EXPECT_GT(a.serviced_with_output, 20u);
    EXPECT_GT(b.serviced_with_output, 20u);
    EXPECT_GT(quiet_checks, 4000u);
}

}  // namespace
}  // namespace mirantel
