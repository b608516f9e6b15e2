/*
 * Creates a matching receiver and sender of the RLC library for one mode and ties their lifetimes
 * together. LinkPair::create returns either a pair with both handles or nothing, after destroying
 * what it had made. A pair is the sole owner of its handles: a move empties the source, and the
 * destructor and move assignment both free through release.
 */
#include "server/link_pair.h"

#include <utility>

#include "linkcoding/rlc.h"

namespace mirantel {

namespace {

// The engine's coding records: a short decoding window with frequent feedback, and a sender
// that retransmits and adapts its repair ratio, both sized for a few voice frames in flight.
constexpr std::uint8_t link_field_degree = 8;        // GF(2^8)
// Field degree and flow id go into both configurations, so the two ends cannot drift apart.
constexpr std::uint8_t link_flow_id = 1;
constexpr std::uint32_t receiver_window_symbols = 16;
constexpr std::uint32_t feedback_every_packets = 2;
constexpr std::uint64_t feedback_interval_us = 80'000;
constexpr std::uint64_t receiver_memory_limit_bytes = 65'536;
constexpr std::uint16_t sender_window_symbols = 8;
constexpr std::uint8_t density_threshold = 15;        // every coefficient non-zero
constexpr std::uint32_t retained_packets = 256;
constexpr double repair_ratio = 0.2;
constexpr double repair_spread = 0.5;
constexpr std::uint64_t initial_rtt_us = 80'000;
constexpr std::uint64_t min_rtt_window_us = 10'000'000;
// Not a field of the sender configuration: create applies it in a separate call once the sender
// exists.
constexpr double max_repair_ratio = 0.5;

RlcReceiverConfig receiver_config(std::uint8_t mode) noexcept {
    // Value-initialisation zeroes every field that is not assigned below.
    RlcReceiverConfig c{};
    c.struct_size = sizeof c;
    c.symbol_size = link_symbol_size(mode);
    c.field_degree = link_field_degree;
    c.flow_id = link_flow_id;
    c.window_symbols = receiver_window_symbols;
    c.feedback_every_packets = feedback_every_packets;
    c.feedback_interval_us = feedback_interval_us;
    c.memory_limit_bytes = receiver_memory_limit_bytes;
    return c;
}

RlcSenderConfig sender_config(std::uint8_t mode) noexcept {
    RlcSenderConfig c{};
    c.struct_size = sizeof c;
    c.symbol_size = link_symbol_size(mode);
    c.window_symbols = sender_window_symbols;
    c.field_degree = link_field_degree;
    c.density_threshold = density_threshold;
    c.flow_id = link_flow_id;
    // With the adaptive flag set, repair_ratio is where the sender starts, at 0.2, and
    // max_repair_ratio bounds it at 0.5.
    c.flags = RLC_FLAG_RETRANSMIT | RLC_FLAG_ADAPTIVE_RATIO;
    c.stream_id = 0;   // drawn by the component
    c.retained_packets = retained_packets;
    c.repair_ratio = repair_ratio;
    c.repair_spread = repair_spread;
    c.initial_rtt_us = initial_rtt_us;
    c.min_rtt_window_us = min_rtt_window_us;
    return c;
}

}  // namespace

// Every mode other than 1 gets 80, unknown values included; nothing here rejects a mode.
std::uint16_t link_symbol_size(std::uint8_t mode) noexcept { return mode == 1 ? 112 : 80; }

std::optional<LinkPair> LinkPair::create(std::uint8_t mode) noexcept {
    const RlcReceiverConfig rc = receiver_config(mode);
    void* receiver = nullptr;
    if (rlc_receiver_create(&rc, &receiver) != RLC_OK) return std::nullopt;
    const RlcSenderConfig sc = sender_config(mode);
    void* sender = nullptr;
    // No LinkPair exists yet to clean up, so each failing step must itself destroy the handles
    // made before it: the receiver here, both below.
    if (rlc_sender_create(&sc, &sender) != RLC_OK) {
        rlc_receiver_destroy(receiver);
        return std::nullopt;
    }
    if (rlc_sender_set_max_ratio(sender, max_repair_ratio) != RLC_OK) {
        rlc_receiver_destroy(receiver);
        rlc_sender_destroy(sender);
        return std::nullopt;
    }
    return LinkPair(receiver, sender, mode);
}

LinkPair::LinkPair(LinkPair&& other) noexcept
    : receiver_(std::exchange(other.receiver_, nullptr)),
      sender_(std::exchange(other.sender_, nullptr)),
      mode_(other.mode_) {}

LinkPair& LinkPair::operator=(LinkPair&& other) noexcept {
    // Without this test a self-assignment would destroy its own handles and then take over the
    // nulls left behind.
    if (this != &other) {
        // The old handles must go before they are overwritten, or they would leak.
        release();
        receiver_ = std::exchange(other.receiver_, nullptr);
        sender_ = std::exchange(other.sender_, nullptr);
        mode_ = other.mode_;
    }
    return *this;
}

LinkPair::~LinkPair() { release(); }

void LinkPair::release() noexcept {
    // Receiver first, then sender; both ignore a null handle.
    rlc_receiver_destroy(std::exchange(receiver_, nullptr));
    // Each member is null by the time its handle is destroyed, so a repeated release has nothing
    // left to free.
    rlc_sender_destroy(std::exchange(sender_, nullptr));
}

}  // namespace mirantel
