/*
 * Wraps one receiver and one sender of the coding component as a single move-only voice link end.
 * Coded packets enter through receive and leave as frames through next_frame, while poll_feedback
 * yields the report for the other end. In the other direction send_frame takes frames, poll_packet
 * yields the packets to transmit, and take_feedback hands the peer's reports to the sender.
 * Nothing here waits or reads a clock: the caller passes the time in, asks next_due when to come
 * back and calls tick.
 */
#include "proto/link_pair.h"

#include <utility>

#include "platform/time_math.h"

namespace mirantel {

namespace {

// Records of the voice path; both ends create their objects from them.
constexpr std::uint8_t coding_field_degree = 8;
// Written into both configurations below, as are the symbol size and the field degree, so a sender
// and a receiver made for the same mode agree on them.
constexpr std::uint8_t voice_flow_id = 1;
constexpr std::uint32_t receiver_window_symbols = 16;
constexpr std::uint32_t feedback_every_packets = 2;
constexpr std::uint64_t feedback_interval_us = 80'000;
constexpr std::uint64_t receiver_memory_limit = 65'536;
constexpr std::uint16_t sender_window_symbols = 8;
constexpr std::uint8_t all_coefficients_non_zero = 15;
constexpr std::uint32_t retained_packets = 256;
constexpr double repair_ratio = 0.2;
constexpr double repair_spread = 0.5;
constexpr std::uint64_t initial_rtt_us = 80'000;
constexpr std::uint64_t min_rtt_window_us = 10'000'000;

constexpr std::uint16_t mode_1_symbol_size = 112;
constexpr std::uint16_t other_mode_symbol_size = 80;
// Equality, not just an upper bound: changing a symbol size stops the build until the shared
// capacity matches the larger packet again.
static_assert(link_packet_capacity == std::max(linkcoding::max_coded_packet_len(mode_1_symbol_size),
                                               linkcoding::max_coded_packet_len(other_mode_symbol_size)));

// The component's clock is unsigned; the process clock never goes below 0 in practice.
std::uint64_t link_time(std::int64_t now) noexcept { return now < 0 ? 0 : static_cast<std::uint64_t>(now); }

// Clamps instead of wrapping: a size of 4294967301 would become 5 in a plain cast, but is passed
// on as 4294967295.
std::uint32_t u32_size(std::size_t n) noexcept { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

}  // namespace

// Any mode other than the default gets 80 bytes; an unknown value is not rejected here.
std::uint16_t voice_symbol_size(std::uint8_t link_mode) noexcept {
    return link_mode == default_link_mode ? mode_1_symbol_size : other_mode_symbol_size;
}

RlcReceiverConfig voice_receiver_config(std::uint8_t link_mode) noexcept {
    RlcReceiverConfig c{};
    c.struct_size = sizeof(RlcReceiverConfig);
    c.symbol_size = voice_symbol_size(link_mode);
    c.field_degree = coding_field_degree;
    c.flow_id = voice_flow_id;
    c.window_symbols = receiver_window_symbols;
    c.feedback_every_packets = feedback_every_packets;
    c.feedback_interval_us = feedback_interval_us;
    c.memory_limit_bytes = receiver_memory_limit;
    return c;
}

// The ceiling on the repair ratio is not part of this record; create sets it with a separate call
// once the sender exists.
RlcSenderConfig voice_sender_config(std::uint8_t link_mode) noexcept {
    RlcSenderConfig c{};
    c.struct_size = sizeof(RlcSenderConfig);
    c.symbol_size = voice_symbol_size(link_mode);
    c.window_symbols = sender_window_symbols;
    c.field_degree = coding_field_degree;
    c.density_threshold = all_coefficients_non_zero;
    c.flow_id = voice_flow_id;
    c.flags = RLC_FLAG_RETRANSMIT | RLC_FLAG_ADAPTIVE_RATIO;
    c.stream_id = 0;   // a random one per sender
    c.retained_packets = retained_packets;
    c.repair_ratio = repair_ratio;
    c.repair_spread = repair_spread;
    c.initial_rtt_us = initial_rtt_us;
    c.min_rtt_window_us = min_rtt_window_us;
    return c;
}

// Builds receiver, then sender, then applies the ratio ceiling. Until the LinkPair is constructed
// the handles are plain pointers, so each failure path must destroy what has been created so far.
std::optional<LinkPair> LinkPair::create(std::uint8_t mode) noexcept {
    const RlcReceiverConfig rc = voice_receiver_config(mode);
    void* receiver = nullptr;
    if (rlc_receiver_create(&rc, &receiver) != RLC_OK) return std::nullopt;
    const RlcSenderConfig sc = voice_sender_config(mode);
    void* sender = nullptr;
    if (rlc_sender_create(&sc, &sender) != RLC_OK) {
        rlc_receiver_destroy(receiver);
        return std::nullopt;
    }
    if (rlc_sender_set_max_ratio(sender, voice_max_repair_ratio) != RLC_OK) {
        rlc_receiver_destroy(receiver);
        rlc_sender_destroy(sender);
        return std::nullopt;
    }
    return LinkPair(receiver, sender, mode);
}

// Nulling the source's handles leaves a single owner, so each is destroyed once. The moved-from
// pair keeps its mode but has no handles to work with.
LinkPair::LinkPair(LinkPair&& other) noexcept
    : receiver_(std::exchange(other.receiver_, nullptr)),
      sender_(std::exchange(other.sender_, nullptr)),
      mode_(other.mode_) {}

LinkPair& LinkPair::operator=(LinkPair&& other) noexcept {
    // Without this check a self-assignment would release the handles and leave the pair empty.
    if (this != &other) {
        release();
        receiver_ = std::exchange(other.receiver_, nullptr);
        sender_ = std::exchange(other.sender_, nullptr);
        mode_ = other.mode_;
    }
    return *this;
}

LinkPair::~LinkPair() { release(); }

// Leaves both members null, so a later call, such as the destructor's, does not destroy them
// twice.
void LinkPair::release() noexcept {
    // Receiver first, then sender; both ignore a null handle.
    rlc_receiver_destroy(std::exchange(receiver_, nullptr));
    rlc_sender_destroy(std::exchange(sender_, nullptr));
}

// The component's result code is cast straight to LinkStatus, here and in the other calls
// returning it, so the enum's values have to match those codes.
LinkStatus LinkPair::receive(std::span<const std::uint8_t> packet, std::int64_t now) noexcept {
    return static_cast<LinkStatus>(rlc_receiver_input(receiver_, packet.data(), u32_size(packet.size()), link_time(now)));
}

// Hands out at most one frame per call. Every result but RLC_OK becomes nullopt, so the caller
// cannot tell "nothing ready" from a failure.
std::optional<LinkFrame> LinkPair::next_frame(std::span<std::uint8_t> buffer) noexcept {
    RlcAduInfo info{};
    info.struct_size = sizeof info;
    if (rlc_receiver_poll_adu(receiver_, &info, buffer.data(), u32_size(buffer.size())) != RLC_OK) return std::nullopt;
    return LinkFrame{info.length, info.repaired != 0};
}

std::optional<std::size_t> LinkPair::poll_feedback(std::int64_t now, std::span<std::uint8_t> buffer) noexcept {
    std::uint32_t length = 0;
    if (rlc_receiver_poll_feedback(receiver_, link_time(now), buffer.data(), u32_size(buffer.size()), &length) !=
        RLC_OK) {
        return std::nullopt;
    }
    return length;
}

LinkStatus LinkPair::send_frame(std::span<const std::uint8_t> frame, std::int64_t now) noexcept {
    const std::uint64_t at = link_time(now);
    // The deadline is a point in time, not a duration, and starts from the clamped clock: with now
    // = -5 the frame is sent at 0 and expires at voice_frame_deadline_us.
    const std::uint64_t deadline = link_time(add_us(static_cast<std::int64_t>(at), voice_frame_deadline_us));
    return static_cast<LinkStatus>(rlc_sender_send_adu(sender_, frame.data(), u32_size(frame.size()), deadline, at));
}

// Takes what the other end's poll_feedback produced; coded voice packets go to receive instead.
LinkStatus LinkPair::take_feedback(std::span<const std::uint8_t> packet, std::int64_t now) noexcept {
    return static_cast<LinkStatus>(
        rlc_sender_input_feedback(sender_, packet.data(), u32_size(packet.size()), link_time(now)));
}

std::optional<std::size_t> LinkPair::poll_packet(std::span<std::uint8_t> buffer) noexcept {
    std::uint32_t length = 0;
    if (rlc_sender_poll_packet(sender_, buffer.data(), u32_size(buffer.size()), &length) != RLC_OK) return std::nullopt;
    return length;
}

void LinkPair::tick(std::int64_t now) noexcept { (void)rlc_sender_tick(sender_, link_time(now)); }

// Gives the earlier of the two halves' due times, or nullopt when neither has one. With the sender
// due at 5000 and the receiver at 3000 the answer is 3000.
std::optional<std::int64_t> LinkPair::next_due(std::int64_t now) const noexcept {
    const std::uint64_t at = link_time(now);
    std::uint64_t sender_due = 0;
    std::uint64_t receiver_due = 0;
    const bool sender_owes = rlc_sender_next_due(sender_, at, &sender_due) == RLC_OK;
    const bool receiver_owes = rlc_receiver_next_due(receiver_, at, &receiver_due) == RLC_OK;
    if (!sender_owes && !receiver_owes) return std::nullopt;
    // A due time counts only if its call succeeded; otherwise its initial 0 would win the minimum
    // and look like work due at once.
    const std::uint64_t due = !sender_owes ? receiver_due : !receiver_owes ? sender_due : std::min(sender_due, receiver_due);
    // Capped first, since a larger unsigned value would turn negative in the cast.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(due, INT64_MAX));
}

}  // namespace mirantel
