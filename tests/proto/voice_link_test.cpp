// The client's voice link against a relay built from the link coding objects the way the server
// builds its pairs: a speaker's link feeds the relay's receiver, each decoded frame goes into the
// listener's relay sender, and that reaches the listener's link; feedback flows back on both hops.
// Chosen times, 2 ms steps, frames every 20 ms, seeded loss on all four paths.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "proto/voice_link.h"
#include "tests/support/lossy_path.h"

namespace mirantel {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Every time in these tests is in microseconds, the unit of the records' _us fields, so 20 * ms is
// 20'000.
constexpr std::uint64_t ms = 1000;

// The records both ends create their link coding objects from. Their values are part of what the
// two ends agree on; a change here must be a deliberate one.
TEST(VoiceLinkRecords, ModeOneCodes112ByteSymbolsAndOtherModes80) {
    // Mode 1 alone selects 112. The values around it and 255, the largest the type holds, show
    // that any other mode number falls back to 80 instead of failing.
    for (std::uint8_t mode : {0, 1, 2, 3, 255}) {
        const std::uint16_t symbol = mode == 1 ? 112 : 80;
        const RlcReceiverConfig r = voice_receiver_config(mode);
        EXPECT_EQ(r.struct_size, 32u);
        EXPECT_EQ(r.symbol_size, symbol);
        EXPECT_EQ(r.field_degree, 8);
        EXPECT_EQ(r.flow_id, 1);
        // The receiver keeps 16 symbols, twice the 8 the sender codes over below.
        EXPECT_EQ(r.window_symbols, 16u);
        EXPECT_EQ(r.feedback_every_packets, 2u);
        EXPECT_EQ(r.feedback_interval_us, 80'000u);
        EXPECT_EQ(r.memory_limit_bytes, 65'536u);

        const RlcSenderConfig s = voice_sender_config(mode);
        EXPECT_EQ(s.struct_size, 80u);
        EXPECT_EQ(s.symbol_size, symbol);
        EXPECT_EQ(s.window_symbols, 8);
        EXPECT_EQ(s.field_degree, 8);
        EXPECT_EQ(s.density_threshold, 15);
        EXPECT_EQ(s.flow_id, 1);
        EXPECT_EQ(s.flags, RLC_FLAG_RETRANSMIT | RLC_FLAG_ADAPTIVE_RATIO);
        EXPECT_EQ(s.stream_id, 0u);
        EXPECT_EQ(s.retained_packets, 256u);
        EXPECT_EQ(s.reserved, 0u);
        EXPECT_EQ(s.repair_ratio, 0.2);
        EXPECT_EQ(s.repair_spread, 0.5);
        EXPECT_EQ(s.boost_ratio, 0.0);
        EXPECT_EQ(s.boost_rtt_fraction, 0.0);
        EXPECT_EQ(s.initial_rtt_us, 80'000u);
        EXPECT_EQ(s.queue_delay_limit_us, 0);
        EXPECT_EQ(s.min_rtt_window_us, 10'000'000u);
    }
    // run_relay depends on this: its clients code with mode 1 and its relay with
    // default_link_mode, and the two only understand each other while both use the same symbol
    // size.
    EXPECT_EQ(voice_symbol_size(default_link_mode), 112);
}

// Probes the length limit from both sides for each kind of link, then drains the link to see that
// even the longest frame leaves in packets the transport can carry.
TEST(VoiceLink, LongestFrameIsWhatTheRelaySendersCarry) {
    struct Case {
        std::optional<std::uint8_t> mode;   // nullopt: plain
        std::size_t longest;
    };
    // A coded frame must fit the sender's window of 8 symbols less 3 bytes: 8 * 112 - 3 = 893 for
    // mode 1 and 8 * 80 - 3 = 637 for mode 2. A plain frame has no symbols, so its limit is a
    // fixed 1254.
    for (const Case c : {Case{1, 8 * 112 - 3}, Case{2, 8 * 80 - 3}, Case{std::nullopt, 1254}}) {
        VoiceLink link = c.mode ? std::move(*VoiceLink::coded(*c.mode)) : VoiceLink::plain();
        EXPECT_EQ(link.max_frame_len(), c.longest);
        // One byte over the limit; the view of its first c.longest bytes is the frame that just
        // fits.
        const Bytes frame(c.longest + 1, 0x33);
        EXPECT_EQ(link.send_frame(std::span(frame).first(c.longest), 1000), VoiceStatus::ok);
        EXPECT_EQ(link.send_frame(frame, 1000), VoiceStatus::too_long);
        // The refused frame must leave the counter alone, so two calls give a count of one.
        EXPECT_EQ(link.counters().frames_sent, 1u);
        // Everything the link sends fits one transport plaintext.
        VoicePacket out;
        std::size_t packets = 0;
        while (link.poll_packet(1000, out)) {
            ++packets;
            EXPECT_EQ(out.type, OuterType::Voice);
            EXPECT_LE(out.payload.size(), max_transport_plaintext);
        }
        // Without this the size check in the loop would also pass for a link that sent nothing.
        EXPECT_GE(packets, 1u);
    }
}

// A plain link adds no bytes of its own: the payload is the frame. Received frames wait in an
// inbox of 256 until next_frame takes them.
TEST(VoiceLink, PlainLinkCarriesOneFramePerPayloadAndBoundsItsInbox) {
    VoiceLink link = VoiceLink::plain();
    EXPECT_FALSE(link.is_coded());
    const Bytes frame = {9, 8, 7, 6, 5};
    ASSERT_EQ(link.send_frame(frame, 0), VoiceStatus::ok);
    VoicePacket out;
    ASSERT_TRUE(link.poll_packet(0, out));
    EXPECT_EQ(out.type, OuterType::Voice);
    EXPECT_EQ(Bytes(out.payload.begin(), out.payload.end()), frame);
    EXPECT_FALSE(link.poll_packet(0, out));

    EXPECT_EQ(link.take(OuterType::LinkFeedback, frame, 0), VoiceStatus::ok);   // nothing to inform
    // not_voice means the packet belongs to another part of the client. It does not count as a
    // dropped frame, as the counter below shows.
    EXPECT_EQ(link.take(OuterType::Control, frame, 0), VoiceStatus::not_voice);
    EXPECT_EQ(link.take(OuterType::Keepalive, {}, 0), VoiceStatus::not_voice);
    // Each frame holds its own index, so the drain below can check order as well as number. The
    // loop stops at 254 because a std::uint8_t could never reach 256.
    for (std::uint8_t i = 0; i < 255; ++i) ASSERT_EQ(link.take(OuterType::Voice, Bytes{i}, 0), VoiceStatus::ok);
    EXPECT_EQ(link.take(OuterType::Voice, Bytes{}, 0), VoiceStatus::ok);       // the 256th: an empty frame
    // When the inbox is full the newcomer is turned away and the queued frames stay: the drain
    // still begins with frame 0.
    EXPECT_EQ(link.take(OuterType::Voice, Bytes{1}, 0), VoiceStatus::rejected);
    EXPECT_EQ(link.counters().frames_dropped, 1u);
    VoiceFrame heard;
    for (std::uint8_t i = 0; i < 255; ++i) {
        ASSERT_TRUE(link.next_frame(heard));
        EXPECT_EQ(heard.bytes, Bytes{i});
    }
    // An empty frame takes a place and comes out like the others, so callers must go by the return
    // value and not by whether bytes is empty.
    ASSERT_TRUE(link.next_frame(heard));
    EXPECT_TRUE(heard.bytes.empty());
    EXPECT_FALSE(link.next_frame(heard));
}

TEST(VoiceLink, CodedLinkRefusesMalformedPayloadsAndKeepsWorking) {
    auto speaker = VoiceLink::coded(1);
    auto listener = VoiceLink::coded(1);
    ASSERT_TRUE(speaker && listener);
    // Three kinds of bad input: a voice payload too short to use, one of full length with nonsense
    // content, and nonsense feedback. Each link counts what it refused itself, hence two and one
    // below. The same two objects then carry a real frame, so bad input must not disturb their
    // state.
    EXPECT_EQ(listener->take(OuterType::Voice, Bytes{1, 2, 3}, 0), VoiceStatus::rejected);
    EXPECT_EQ(listener->take(OuterType::Voice, Bytes(1254, 0xFF), 0), VoiceStatus::rejected);
    EXPECT_EQ(speaker->take(OuterType::LinkFeedback, Bytes(24, 4), 0), VoiceStatus::rejected);
    EXPECT_EQ(listener->counters().packets_rejected, 2u);
    EXPECT_EQ(speaker->counters().packets_rejected, 1u);

    // Client to client needs no relay when both code alike: a 600-byte frame crosses intact.
    Bytes frame(600);
    // With its length overhead the frame spans six symbols of 112 bytes. Bytes 112 apart differ by
    // 112 * 7 mod 256 = 16, so symbols put together in the wrong order would not compare equal.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(speaker->send_frame(frame, 10 * ms), VoiceStatus::ok);
    VoicePacket out;
    while (speaker->poll_packet(10 * ms, out)) {
        if (out.type == OuterType::Voice) {
            EXPECT_EQ(listener->take(out.type, out.payload.span(), 11 * ms), VoiceStatus::ok);
        }
    }
    VoiceFrame heard;
    ASSERT_TRUE(listener->next_frame(heard));
    EXPECT_EQ(heard.bytes, frame);
    // No packet was lost, so the frame must come from its own packets and not be reported as
    // recovered.
    EXPECT_FALSE(heard.repaired);
    EXPECT_FALSE(listener->next_frame(heard));
}

// One speaker and one listener through the relay's objects; what the listener hears, when.
struct RelayRun {
    std::size_t sent = 0;
    // Counts every intact frame, a second copy included. Only together with duplicates == 0 does
    // heard == sent mean that each frame came once.
    std::size_t heard = 0;
    std::size_t in_time = 0;       // within the 240 ms deadline of the speaker's send
    // Frames the listener's link recovered on the second hop. A repair on the first hop does not
    // show here, since the relay forwards such a frame like any other.
    std::size_t repaired = 0;
    // Requires rising frame numbers; gaps from lost frames are allowed.
    bool in_order = true;
    std::size_t corrupt = 0, duplicates = 0;
};

// Runs one simulated call and reports what came out. There is no real clock or socket: time is a
// loop variable and all randomness comes from seed, so a failing run can be repeated exactly.
RelayRun run_relay(std::uint32_t seed, double loss, std::size_t frames) {
    RelayRun run;
    auto speaker = VoiceLink::coded(1);
    auto listener = VoiceLink::coded(1);
    EXPECT_TRUE(speaker && listener);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed setup returns an
    // empty result and the callers' check of sent catches it. The relay's handles do not exist
    // yet, so nothing needs to be destroyed.
    if (!speaker || !listener) return run;
    // The relay's objects for this room, created as the server creates a session's pair.
    void* relay_rx = nullptr;   // the speaker session's receiver
    void* relay_tx = nullptr;   // the listener session's sender
    const RlcReceiverConfig rc = voice_receiver_config(default_link_mode);
    const RlcSenderConfig sc = voice_sender_config(default_link_mode);
    EXPECT_EQ(rlc_receiver_create(&rc, &relay_rx), RLC_OK);
    EXPECT_EQ(rlc_sender_create(&sc, &relay_tx), RLC_OK);
    // Sets the ceiling for the repair ratio, which the sender's record starts at 0.2.
    EXPECT_EQ(rlc_sender_set_max_ratio(relay_tx, 0.5), RLC_OK);

    const std::uint64_t hop = 3 * ms;
    // Each path has its own seed so that losses on one do not mirror another. The offsets keep the
    // streams apart for the seeds 1 to 3 used below.
    test::LossyPath up(seed, loss, 0, hop), up_back(seed + 101, loss, 0, hop);
    test::LossyPath down(seed + 202, loss, 0, hop), down_back(seed + 303, loss, 0, hop);
    std::mt19937 rng(seed);
    std::vector<Bytes> spoken;
    std::vector<std::uint64_t> spoken_at;
    std::vector<int> times_heard;
    // Scratch space shared by all the relay's calls. Whatever is read into it has to be used or
    // copied before the next call.
    std::uint8_t buffer[2048];
    std::uint32_t length = 0;
    std::uint32_t last_heard = 0;
    bool heard_any = false;

    auto drain_relay = [&](std::uint64_t now) {
        while (rlc_sender_poll_packet(relay_tx, buffer, sizeof buffer, &length) == RLC_OK) down.send(buffer, length, now);
    };
    auto relay_input = [&](const Bytes& p, std::uint64_t now) {
        // A negative result means the receiver refused the packet, so there is nothing new to
        // forward.
        if (rlc_receiver_input(relay_rx, p.data(), static_cast<std::uint32_t>(p.size()), now) < 0) return;
        RlcAduInfo info{};
        info.struct_size = 16;
        // One packet can release several frames, for instance when it closes a gap, so poll until
        // none is left.
        while (rlc_receiver_poll_adu(relay_rx, &info, buffer, sizeof buffer) == RLC_OK) {
            // Copied out first, because drain_relay writes its packets into the same buffer.
            const Bytes frame(buffer, buffer + info.length);
            // The relay's deadline runs from its own clock. The listener's in_time count is
            // stricter, as it starts when the speaker sent the frame.
            rlc_sender_send_adu(relay_tx, frame.data(), info.length, now + 240 * ms, now);
            drain_relay(now);
        }
    };
    // Sends what a link has to send; a null path drops that kind (a speaker hears nothing here,
    // a listener says nothing).
    auto flush = [&](VoiceLink& link, test::LossyPath* voice, test::LossyPath* feedback, std::uint64_t now) {
        VoicePacket out;
        while (link.poll_packet(now, out)) {
            test::LossyPath* path = out.type == OuterType::Voice ? voice : feedback;
            // The packet has been taken from the link either way; a null path just discards it, so
            // the link's queue still empties.
            if (path) path->send(out.payload.span(), now);
        }
    };

    const std::uint64_t start = 2 * ms;
    // Runs on for a second after the frames' time so that late repairs can arrive. With 500 frames
    // the last is spoken at 9982 ms and the loop ends before 11002 ms.
    const std::uint64_t end = start + frames * 20 * ms + 1000 * ms;
    for (std::uint64_t now = start; now < end; now += 2 * ms) {
        if ((now - start) % (20 * ms) == 0 && spoken.size() < frames) {
            // Frames are 40 to 159 bytes long, so there is always room for the four-byte number
            // that lets the listener's side find the original.
            Bytes f(40 + rng() % 120);
            for (auto& b : f) b = static_cast<std::uint8_t>(rng());
            const auto n = static_cast<std::uint32_t>(spoken.size());
            std::memcpy(f.data(), &n, sizeof n);
            EXPECT_EQ(speaker->send_frame(f, now), VoiceStatus::ok);
            spoken.push_back(std::move(f));
            spoken_at.push_back(now);
            times_heard.push_back(0);
        }
        // The tick goes before the flush so that anything it makes due leaves in this same step.
        speaker->tick(now);
        flush(*speaker, &up, nullptr, now);

        // Each step follows the data: speaker to relay, relay to listener, then feedback.
        // relay_input also forwards at once, so a frame does not wait a step inside the relay.
        up.deliver(now, [&](const Bytes& p) { relay_input(p, now); });
        if (rlc_receiver_poll_feedback(relay_rx, now, buffer, sizeof buffer, &length) == RLC_OK) {
            up_back.send(buffer, length, now);
        }
        up_back.deliver(now, [&](const Bytes& p) { speaker->take(OuterType::LinkFeedback, p, now); });
        // Runs even when nothing arrived, so that repairs due by time are sent during silence too.
        rlc_sender_tick(relay_tx, now);
        drain_relay(now);

        down.deliver(now, [&](const Bytes& p) { listener->take(OuterType::Voice, p, now); });
        VoiceFrame heard;
        while (listener->next_frame(heard)) {
            std::uint32_t n = 0;
            if (heard.bytes.size() < sizeof n) {
                ++run.corrupt;
                continue;
            }
            std::memcpy(&n, heard.bytes.data(), sizeof n);
            // The number is checked before it is used as an index, since a damaged frame could
            // hold any value. Then the whole frame must match what was spoken.
            if (n >= spoken.size() || heard.bytes != spoken[n]) {
                ++run.corrupt;
                continue;
            }
            if (++times_heard[n] > 1) ++run.duplicates;
            // heard_any is needed for the first frame: last_heard starts at 0, and frame 0 would
            // otherwise count as out of order.
            if (heard_any && n <= last_heard) run.in_order = false;
            heard_any = true;
            last_heard = n;
            ++run.heard;
            run.in_time += now - spoken_at[n] <= 240 * ms;
            run.repaired += heard.repaired;
        }
        flush(*listener, nullptr, &down_back, now);
        down_back.deliver(now, [&](const Bytes& p) {
            rlc_sender_input_feedback(relay_tx, p.data(), static_cast<std::uint32_t>(p.size()), now);
        });
    }
    run.sent = spoken.size();
    // The results of take are ignored in the loop, so this is where a refused payload would show.
    EXPECT_EQ(listener->counters().packets_rejected, 0u);
    EXPECT_EQ(speaker->counters().packets_rejected, 0u);
    // The relay's objects are raw handles and must be released by hand, unlike the two links.
    rlc_receiver_destroy(relay_rx);
    rlc_sender_destroy(relay_tx);
    return run;
}

// The baseline: 500 frames are 10 s of speech, and with no loss nothing may be missing, late,
// altered or repeated.
TEST(VoiceLinkThroughRelay, EveryFrameArrivesIntactAndInOrderWithoutLoss) {
    const RelayRun r = run_relay(1, 0, 500);
    EXPECT_EQ(r.sent, 500u);
    EXPECT_EQ(r.heard, 500u);
    EXPECT_EQ(r.in_time, 500u);
    EXPECT_TRUE(r.in_order);
    EXPECT_EQ(r.corrupt, 0u);
    EXPECT_EQ(r.duplicates, 0u);
}

TEST(VoiceLinkThroughRelay, TenPercentLossOnEveryPathIsMostlyRecoveredInTime) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        // Sent once each and never repaired, about 0.9 * 0.9 * 500 = 405 frames would get through.
        // The limit of 495 below can only be met if the coding works on both hops.
        const RelayRun r = run_relay(seed, 0.10, 500);
        ASSERT_EQ(r.sent, 500u);
        EXPECT_EQ(r.corrupt, 0u) << "seed " << seed;
        EXPECT_EQ(r.duplicates, 0u) << "seed " << seed;
        // Two lossy hops lose about 19 % of the packets end to end; the coding gets nearly all back.
        EXPECT_GE(r.in_time, 495u) << "seed " << seed << ": " << r.in_time << " of 500 in time, " << r.heard << " heard";
        // Shows that recovery really took place, so the test cannot pass on a run that lost
        // nothing.
        EXPECT_GT(r.repaired, 0u) << "seed " << seed;
    }
}

}  // namespace
}  // namespace mirantel
