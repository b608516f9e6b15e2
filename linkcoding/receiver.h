// linkcoding/receiver.h -- the RlcReceiver object: checks each coded packet, follows the peer's
// stream and packet numbers, feeds the decoder, queues decoded frames for the caller and builds
// feedback. One thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "linkcoding/ack_state.h"
#include "linkcoding/config.h"
#include "linkcoding/decoder.h"
#include "linkcoding/delivery_queue.h"
#include "linkcoding/feedback_builder.h"
#include "linkcoding/handle.h"
#include "linkcoding/packet.h"
#include "linkcoding/rlc.h"
#include "linkcoding/stream_tracker.h"

namespace mirantel::linkcoding {

// The working object behind a handle (lazy_handles.h makes it at its first input).
class RlcReceiver {
public:
    // The decoder's storage is allocated at the first packet, not here. Throws std::bad_alloc.
    explicit RlcReceiver(const ReceiverSettings& settings);

    const ReceiverSettings& settings() const noexcept { return settings_; }

    // One coded packet (kinds 1 to 3) received at `now`: the statuses of rlc_receiver_input.
    // Throws std::bad_alloc.
    [[nodiscard]] std::int32_t input(std::span<const std::uint8_t> packet, std::int64_t now);

    // 0 copied (out_length set); 4 none due; -3 buffer null or too small (out_length = the size
    // needed, the packet stays staged). Throws std::bad_alloc.
    [[nodiscard]] std::int32_t poll_feedback(std::int64_t now, std::uint8_t* buffer, std::uint32_t capacity,
                                             std::uint32_t& out_length);

    // When poll_feedback would next hand out a packet (now when one is staged or due); false
    // while none is owed.
    bool next_feedback_at(std::int64_t now, std::int64_t& at) const noexcept;

    // 0 one frame copied and info filled; 4 none waiting; -3 buffer null or too small for a
    // non-empty frame (info filled, the frame stays first). Throws std::bad_alloc.
    [[nodiscard]] std::int32_t poll_adu(RlcAduInfo& info, std::uint8_t* buffer, std::uint32_t capacity);

    const Decoder& decoder() const noexcept { return decoder_; }
    Decoder& decoder() noexcept { return decoder_; }
    const AckState& ack() const noexcept { return ack_; }
    const StreamTracker& tracker() const noexcept { return tracker_; }
    const DeliveryQueue& delivery() const noexcept { return delivery_; }
    bool feedback_staged() const noexcept { return staged_; }

private:
    void start_new_stream() noexcept;
    void move_decoded();
    DecodeResult decode(const CodedPacket& packet, std::span<const std::uint8_t> payload);

    ReceiverSettings settings_;
    FeedbackTiming timing_;
    StreamTracker tracker_;
    AckState ack_;
    Decoder decoder_;
    DeliveryQueue delivery_;
    std::vector<std::uint8_t> staged_bytes_;
    bool staged_ = false;
    std::int64_t staged_at_ = 0;
};

}  // namespace mirantel::linkcoding
