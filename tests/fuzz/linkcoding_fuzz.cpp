// The link coding component as a relayed voice stream reaches it: coded packets into a receiver
// and feedback packets into a sender, through the flat interface, interleaved with polls. The
// first bytes choose the receiver's symbol size and window; the rest is a packet sequence.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "linkcoding/rlc.h"

namespace {

// Creates one receiver and one sender with the same symbol size and field degree, then spends the
// rest of the input on steps that feed, poll or tick one of them. Each step moves a shared clock
// forward, takes a byte string and picks one of four actions. The two ends are not joined: what
// the sender emits lands in a scratch buffer and is never passed to the receiver. A status outside
// the known range aborts, which is how a run reports a failure.
constexpr std::uint16_t symbol_sizes[] = {1, 8, 64, 160, 1200};
constexpr std::uint32_t windows[] = {1, 16, 256, 4095};

// Relies on the status codes forming one numeric range with these two names at its ends.
void check(std::int32_t status) {
    if (status < RLC_UNCONFIGURED || status > RLC_STALE) std::abort();   // outside the documented codes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    RlcReceiverConfig rc{};
    rc.struct_size = sizeof rc;
    rc.symbol_size = in.PickValueInArray(symbol_sizes);
    rc.field_degree = in.ConsumeBool() ? 8 : 1;
    rc.window_symbols = in.PickValueInArray(windows);
    rc.memory_limit_bytes = 1u << 20;
    void* receiver = nullptr;
    if (rlc_receiver_create(&rc, &receiver) != RLC_OK) return 0;

    RlcSenderConfig sc{};
    sc.struct_size = sizeof sc;
    sc.symbol_size = rc.symbol_size;
    sc.window_symbols = 64;
    sc.field_degree = rc.field_degree;
    // Setting the low bit keeps the stream id from being zero: a drawn 0 becomes 1.
    sc.stream_id = in.ConsumeIntegral<std::uint32_t>() | 1;
    sc.flags = RLC_FLAG_RETRANSMIT | RLC_FLAG_ADAPTIVE_RATIO;
    sc.repair_ratio = 0.5;
    void* sender = nullptr;
    if (rlc_sender_create(&sc, &sender) != RLC_OK) {
        // The receiver already exists here, so leaving without this call would leak it.
        rlc_receiver_destroy(receiver);
        return 0;
    }

    std::vector<std::uint8_t> buffer(4096);
    std::uint64_t now = 1'000'000;
    while (in.remaining_bytes() > 0) {
        now += in.ConsumeIntegralInRange<std::uint32_t>(0, 50'000);
        // Taken before the action is chosen, so a poll step uses up packet bytes too. ConsumeBytes
        // returns fewer bytes than asked when the input runs short.
        const auto packet = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1300));
        std::uint32_t length = 0;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            check(rlc_receiver_input(receiver, packet.data(), static_cast<std::uint32_t>(packet.size()), now));
            break;
        case 1:
            check(rlc_sender_input_feedback(sender, packet.data(), static_cast<std::uint32_t>(packet.size()), now));
            break;
        case 2: {
            RlcAduInfo info{};
            info.struct_size = sizeof info;
            check(rlc_receiver_poll_adu(receiver, &info, buffer.data(), static_cast<std::uint32_t>(buffer.size())));
            check(rlc_receiver_poll_feedback(receiver, now, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                             &length));
            break;
        }
        default:
            check(rlc_sender_send_adu(sender, packet.data(), static_cast<std::uint32_t>(packet.size()), now + 240'000,
                                      now));
            check(rlc_sender_tick(sender, now));
            check(rlc_sender_poll_packet(sender, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &length));
            break;
        }
    }
    rlc_sender_destroy(sender);
    rlc_receiver_destroy(receiver);
    return 0;
}
