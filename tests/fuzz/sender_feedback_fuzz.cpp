// rlc_sender_input_feedback as a client's feedback reaches it, between frames, ticks and
// drains. Most packets are built well-formed for the sender's own stream, with packet numbers
// near those it really sent, so the fuzzer explores the estimators, acknowledgements and
// retransmissions rather than the length check; some are cut, padded or sent raw.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "linkcoding/packet.h"
#include "linkcoding/rlc.h"

namespace {

namespace lc = mirantel::linkcoding;

// Drives one sender through random steps of feedback, frames, ticks and ratio changes, and drains
// its outgoing packets after each step. The drain records the number of the last packet it polled,
// and the next feedback packet is built around that number, so the acknowledgements follow what
// the sender really produced. Feedback is filled in as a struct, serialized and then sometimes
// damaged. A status out of range, a malformed outgoing packet or a drain that ends in something
// other than RLC_NONE aborts the run.
constexpr std::uint16_t symbol_sizes[] = {1, 16, 80, 112};
constexpr std::uint32_t stream = 0x0BADF00D;

void check(std::int32_t status) {
    if (status < RLC_UNCONFIGURED || status > RLC_STALE) std::abort();  // outside the documented codes
}

// Near what was sent: a little below the highest packet number seen, sometimes above it.
std::uint32_t near(FuzzedDataProvider& in, std::uint32_t highest) {
    // The arithmetic is unsigned and wraps: with highest 10, a step of 12 back and 0 forward gives
    // 0xFFFFFFFE.
    return highest - in.ConsumeIntegralInRange<std::uint32_t>(0, 400) + in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
}

std::vector<std::uint8_t> feedback(FuzzedDataProvider& in, std::uint32_t highest) {
    lc::Feedback fb{};
    // One draw in sixteen takes an arbitrary stream id; the others match the id the sender is
    // configured with.
    fb.stream_id = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegral<std::uint32_t>() : stream;
    fb.largest_received = near(in, highest);
    fb.ack_delay_us = in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>() : in.ConsumeIntegralInRange(0u, 50000u);
    fb.received_count = in.ConsumeIntegral<std::uint32_t>();
    // Half the time this agrees with largest_received, wrapping to 0 after the top number;
    // otherwise the two fields are unrelated.
    fb.next_expected = in.ConsumeBool() ? fb.largest_received + 1 : in.ConsumeIntegral<std::uint32_t>();
    fb.max_gap = in.ConsumeIntegral<std::uint16_t>();
    // Both counts stay within the format's limits because they bound the loops that fill the
    // ranges and repaired arrays and also set the length of the output.
    fb.range_count = in.ConsumeIntegralInRange<std::uint8_t>(0, lc::max_feedback_ranges);
    fb.repaired_count = in.ConsumeIntegralInRange<std::uint8_t>(0, lc::max_feedback_repaired);
    for (std::uint8_t i = 0; i < fb.range_count; ++i) {
        fb.ranges[i] = {near(in, highest), in.ConsumeIntegralInRange<std::uint16_t>(0, 80)};
    }
    for (std::uint8_t i = 0; i < fb.repaired_count; ++i) fb.repaired[i] = in.ConsumeIntegralInRange(0u, 2000u);
    // write_feedback gets only a pointer, so the buffer must already have the length that belongs
    // to these two counts.
    std::vector<std::uint8_t> out(lc::feedback_length(fb.range_count, fb.repaired_count));
    lc::write_feedback(fb, out.data());
    // Three of the eight values damage the packet; 3 to 7 leave it as written.
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
        // The new length may be 0, which gives an empty packet, or the full size, which changes
        // nothing.
        out.resize(in.ConsumeIntegralInRange<std::size_t>(0, out.size()));
        break;
    case 1:
        out.push_back(in.ConsumeIntegral<std::uint8_t>());
        break;
    case 2:
        out[23] = in.ConsumeIntegral<std::uint8_t>();  // counts that disagree with the length
        break;
    default:
        break;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    RlcSenderConfig sc{};
    sc.struct_size = sizeof sc;
    sc.symbol_size = in.PickValueInArray(symbol_sizes);
    sc.window_symbols = in.ConsumeIntegralInRange<std::uint16_t>(1, 16);
    sc.field_degree = in.ConsumeBool() ? 8 : 1;
    sc.density_threshold = in.ConsumeIntegralInRange<std::uint8_t>(0, 15);
    sc.flow_id = 1;
    // Covers each combination of the three low flag bits, so features are tried alone and
    // together.
    sc.flags = in.ConsumeIntegralInRange<std::uint8_t>(0, 7);
    sc.stream_id = stream;
    sc.retained_packets = in.ConsumeIntegralInRange<std::uint32_t>(0, 300);
    // Whole draws are scaled to exact fractions: 6 gives a ratio of 1.5, and the top draw of 16
    // gives 4.0.
    sc.repair_ratio = in.ConsumeIntegralInRange<int>(0, 16) / 4.0;
    sc.repair_spread = in.ConsumeIntegralInRange<int>(0, 4) / 4.0;
    sc.boost_ratio = in.ConsumeIntegralInRange<int>(0, 8) / 2.0;
    sc.queue_delay_limit_us = in.ConsumeIntegralInRange<std::int64_t>(0, 100000);
    sc.min_rtt_window_us = in.ConsumeIntegralInRange<std::uint64_t>(0, 20000000);
    void* sender = nullptr;
    if (rlc_sender_create(&sc, &sender) != RLC_OK) return 0;

    std::vector<std::uint8_t> buffer(2048);
    std::uint64_t now = 1'000'000;
    // Until a packet has been polled this stays 0, so the numbers drawn around it mostly wrap to
    // the top of the 32-bit range.
    std::uint32_t highest = 0;
    while (in.remaining_bytes() > 0) {
        now += in.ConsumeIntegralInRange<std::uint32_t>(0, 100'000);
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        // Two of the five values lead here, so feedback is drawn twice as often as each other
        // action.
        case 0:
        case 1: {
            const auto packet = feedback(in, highest);
            check(rlc_sender_input_feedback(sender, packet.data(), static_cast<std::uint32_t>(packet.size()), now));
            break;
        }
        case 2: {
            const auto frame = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 300));
            // A budget of 0 makes the time passed with the frame equal to now, the tightest case.
            const std::uint64_t budget = in.ConsumeIntegralInRange<std::uint64_t>(0, 2'000'000);
            check(rlc_sender_send_adu(sender, frame.data(), static_cast<std::uint32_t>(frame.size()), now + budget,
                                      now));
            break;
        }
        case 3:
            check(rlc_sender_tick(sender, now));
            break;
        default:
            check(rlc_sender_set_max_ratio(sender, in.ConsumeIntegralInRange<int>(0, 20) / 4.0));
            break;
        }
        std::uint32_t length = 0;
        std::int32_t status;
        // Draining after each action keeps highest current for the next feedback packet and leaves
        // nothing queued between steps.
        while ((status = rlc_sender_poll_packet(sender, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                                &length)) == RLC_OK) {
            // The length is tested first, so the type byte is only looked at once the packet is
            // known to hold a common header.
            if (length < lc::common_header_len || buffer[0] < 1 || buffer[0] > 3) std::abort();
            // Takes the number of the packet just polled without comparing it with the one before.
            highest = lc::get_u32(buffer.data() + 5);
        }
        if (status != RLC_NONE) std::abort();  // every packet fits the buffer
    }
    rlc_sender_destroy(sender);
    return 0;
}
