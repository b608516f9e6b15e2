// linkcoding/sender.h -- the RlcSender object: settings, stream identifier, encoding window,
// outgoing queue, send times and retained packets. One thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "linkcoding/config.h"
#include "linkcoding/encoder.h"
#include "linkcoding/handle.h"
#include "linkcoding/packet_queue.h"
#include "linkcoding/retained.h"
#include "linkcoding/send_times.h"

namespace mirantel::linkcoding {

inline constexpr double initial_max_ratio = 8.0;
inline constexpr int stream_id_tries = 16;
inline constexpr std::uint32_t stream_id_spread = 0x9E3779B9u;

// One draw for the stream identifier: a nondeterministic value and the clock in nanoseconds.
struct StreamIdSample {
    std::uint32_t random = 0;
    std::uint64_t clock_ns = 0;
};
using StreamIdSource = StreamIdSample (*)() noexcept;

// Draws a non-zero stream identifier: up to 16 tries i = 1..16 of
// r XOR (t >> 32) XOR (i x 0x9E3779B9) XOR t in 32 bits, each with a fresh sample; 1 when every
// try gives 0.
std::uint32_t draw_stream_id(StreamIdSource source) noexcept;

class RlcSender : public TaggedObject {
public:
    static constexpr std::uint32_t tag_value = sender_tag;

    // Allocates the window; `stream_id` must be non-zero. Throws std::bad_alloc.
    RlcSender(const SenderSettings& settings, std::uint32_t stream_id);

    const SenderSettings& settings() const noexcept { return settings_; }
    std::uint32_t stream_id() const noexcept { return stream_id_; }

    // Queues [kind][stream_id][low 32 bits of packet_number][body].
    void queue_packet(PacketKind kind, std::uint64_t packet_number, std::span<const std::uint8_t> body);
    void record_send_time(std::uint64_t packet_number, std::int64_t now);
    // Queues a packet under next_packet_number, advances it and records the send time.
    // Returns the packet number used.
    std::uint64_t send_packet(PacketKind kind, std::span<const std::uint8_t> body, std::int64_t now);
    // Keeps a sent source packet for retransmission (only with the retransmit flag).
    void retain(std::uint64_t packet_number, std::span<const std::uint8_t> body, std::int64_t deadline,
                std::int64_t now);

    // 0; -1 unless `ratio` is finite and at least 0 (the bound is then unchanged).
    [[nodiscard]] std::int32_t set_max_ratio(double ratio) noexcept;
    double max_ratio() const noexcept { return max_ratio_; }
    double ratio() const noexcept { return ratio_; }

    std::uint64_t next_packet_number() const noexcept { return next_packet_number_; }
    std::uint64_t largest_acked_end() const noexcept { return largest_acked_end_; }

    EncodingWindow& window() noexcept { return window_; }
    PacketQueue& queue() noexcept { return queue_; }
    SendTimes& send_times() noexcept { return send_times_; }
    RetainedPackets& retained() noexcept { return retained_; }
    // A scratch buffer for packet bodies, reused from packet to packet.
    std::vector<std::uint8_t>& body_buffer() noexcept { return body_buffer_; }

private:
    SenderSettings settings_;
    std::uint32_t stream_id_;
    EncodingWindow window_;
    PacketQueue queue_;
    SendTimes send_times_;
    RetainedPackets retained_;
    std::vector<std::uint8_t> body_buffer_;
    double ratio_;
    double max_ratio_ = initial_max_ratio;
    std::uint64_t next_packet_number_ = 0;
    std::uint64_t largest_acked_end_ = 0;
};

}  // namespace mirantel::linkcoding
