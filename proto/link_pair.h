// proto/link_pair.h -- the two link coding objects of one end of a coded voice link, behind a
// typed layer over the flat interface: the receiver decodes the voice that comes in, the sender
// codes the voice that goes out. The server keeps one pair per UDP session; a client's VoiceLink
// keeps the mirror image of it. Both ends create their pairs from the same records, here.
//
// Callers hand in buffers of the capacities below, so nothing is fetched twice and nothing is
// left stuck in the objects for want of room. Times are the process clock (`now`, microseconds);
// a negative time reads as 0.
//
// Move-only, one thread at a time; destroying (or replacing) a pair destroys the receiver first,
// then the sender.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "linkcoding/packet.h"
#include "linkcoding/rlc.h"
#include "proto/control.h"   // default_link_mode

namespace mirantel {

// ---- Records of the voice path ----------------------------------------------------------------
// Mode 1 codes 112-byte symbols, every other mode 80-byte symbols.
std::uint16_t voice_symbol_size(std::uint8_t link_mode) noexcept;
RlcReceiverConfig voice_receiver_config(std::uint8_t link_mode) noexcept;
RlcSenderConfig voice_sender_config(std::uint8_t link_mode) noexcept;
// The bound a voice sender's repair ratio is given right after creation.
inline constexpr double voice_max_repair_ratio = 0.5;
// How long a spoken frame stays worth sending (its deadline is now + this).
inline constexpr std::int64_t voice_frame_deadline_us = 240'000;

// ---- Buffer capacities --------------------------------------------------------------------------
// The longest frame a receiver hands out.
inline constexpr std::size_t link_frame_capacity = linkcoding::max_frame_len;
// The longest feedback packet a receiver writes.
inline constexpr std::size_t link_feedback_capacity =
    linkcoding::feedback_length(linkcoding::max_feedback_ranges, linkcoding::max_feedback_repaired);
// The longest coded packet a voice sender writes, whatever its mode.
inline constexpr std::size_t link_packet_capacity = std::max(linkcoding::max_coded_packet_len(112),
                                                             linkcoding::max_coded_packet_len(80));

// Statuses of the flat interface, by name.
enum class LinkStatus : std::int8_t {
    ok = RLC_OK,
    used = RLC_USED,
    duplicate = RLC_DUPLICATE,
    redundant = RLC_REDUNDANT,
    none = RLC_NONE,
    rebuilt = RLC_REBUILT,
    stale = RLC_STALE,
    invalid = RLC_INVALID,
    limit = RLC_LIMIT,
    buffer_too_small = RLC_BUFFER_TOO_SMALL,
    bad_handle = RLC_BAD_HANDLE,
    conflict = RLC_CONFLICT,
    contradiction = RLC_CONTRADICTION,
    failure = RLC_FAILURE,
    unconfigured = RLC_UNCONFIGURED,
};
// Whether the input was refused (every negative status).
constexpr bool refused(LinkStatus s) noexcept { return static_cast<std::int8_t>(s) < 0; }

// One decoded frame, copied into the caller's buffer.
struct LinkFrame {
    std::size_t length = 0;
    bool repaired = false;   // rebuilt from repair symbols
};

class LinkPair {
public:
    // Both objects in `mode`, the sender's repair ratio capped at voice_max_repair_ratio.
    // Nothing when either object cannot be made; no object is left behind then.
    static std::optional<LinkPair> create(std::uint8_t mode) noexcept;

    LinkPair(LinkPair&& other) noexcept;
    LinkPair& operator=(LinkPair&& other) noexcept;
    LinkPair(const LinkPair&) = delete;
    LinkPair& operator=(const LinkPair&) = delete;
    ~LinkPair();

    std::uint8_t mode() const noexcept { return mode_; }

    // ---- What comes in ----
    // One coded packet (a Voice payload) for the receiver.
    LinkStatus receive(std::span<const std::uint8_t> packet, std::int64_t now) noexcept;
    // The next decoded frame, copied into `buffer` (at least link_frame_capacity bytes); nothing
    // when none waits.
    std::optional<LinkFrame> next_frame(std::span<std::uint8_t> buffer) noexcept;
    // The receiver's feedback when due, copied into `buffer` (at least link_feedback_capacity
    // bytes): its length, or nothing.
    std::optional<std::size_t> poll_feedback(std::int64_t now, std::span<std::uint8_t> buffer) noexcept;

    // ---- What goes out ----
    // Queues one frame for the sender, due within voice_frame_deadline_us of `now`.
    LinkStatus send_frame(std::span<const std::uint8_t> frame, std::int64_t now) noexcept;
    // The far end's feedback (a LinkFeedback payload) for the sender.
    LinkStatus take_feedback(std::span<const std::uint8_t> packet, std::int64_t now) noexcept;
    // The sender's next packet, copied into `buffer` (at least link_packet_capacity bytes): its
    // length, or nothing when the queue is empty.
    std::optional<std::size_t> poll_packet(std::span<std::uint8_t> buffer) noexcept;
    // The sender's timers (repair spreading, retransmission).
    void tick(std::int64_t now) noexcept;
    // The earliest time at which tick, poll_feedback or poll_packet would have something to do
    // (now when something already waits); nothing while neither object owes anything.
    std::optional<std::int64_t> next_due(std::int64_t now) const noexcept;

private:
    LinkPair(void* receiver, void* sender, std::uint8_t mode) noexcept
        : receiver_(receiver), sender_(sender), mode_(mode) {}
    void release() noexcept;

    void* receiver_ = nullptr;
    void* sender_ = nullptr;
    std::uint8_t mode_ = 0;
};

}  // namespace mirantel
