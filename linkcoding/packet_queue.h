// linkcoding/packet_queue.h -- the sender's outgoing packet queue: at most 16384 packets, the
// oldest dropped silently when full. Packet buffers are reused, so a queue in steady use
// allocates nothing per packet. One thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "linkcoding/packet.h"

namespace mirantel::linkcoding {

inline constexpr std::size_t max_queued_packets = 16384;

class PacketQueue {
public:
    // Appends [kind][stream_id][packet_number][body], first dropping the oldest packet when
    // 16384 are queued. Throws std::bad_alloc (the queue then holds what it held, less a
    // packet dropped for room).
    void push(PacketKind kind, std::uint32_t stream_id, std::uint32_t packet_number,
              std::span<const std::uint8_t> body);

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // The oldest packet; the queue must not be empty.
    std::span<const std::uint8_t> front() const noexcept { return slots_[head_]; }
    void pop_front() noexcept;

private:
    void grow();

    std::vector<std::vector<std::uint8_t>> slots_;  // ring; slots keep their buffers
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace mirantel::linkcoding
