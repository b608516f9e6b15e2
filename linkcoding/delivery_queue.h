// linkcoding/delivery_queue.h -- decoded frames waiting for the caller, and the ESIs of rebuilt
// frames waiting to be reported in feedback. One thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "linkcoding/decoded_list.h"

namespace mirantel::linkcoding {

inline constexpr std::size_t delivery_max_frames = 8192;
inline constexpr std::uint64_t delivery_min_byte_limit = 65536;
inline constexpr std::size_t repaired_esis_kept = 256;

struct DeliveredFrame {
    std::uint32_t esi = 0;
    std::uint8_t flow = 0;
    bool repaired = false;
    std::vector<std::uint8_t> bytes;
};

class DeliveryQueue {
public:
    explicit DeliveryQueue(std::uint64_t memory_limit_bytes) noexcept
        : byte_limit_(memory_limit_bytes > delivery_min_byte_limit ? memory_limit_bytes : delivery_min_byte_limit) {}

    // Input is refused while this holds.
    bool full() const noexcept { return frames_.size() >= delivery_max_frames || bytes_ >= byte_limit_; }

    // Copies every frame of `list` to the back, in order, notes the ESIs of rebuilt ones, and
    // empties the list. Throws std::bad_alloc.
    void take_from(DecodedList& list);

    bool empty() const noexcept { return frames_.empty(); }
    std::size_t size() const noexcept { return frames_.size(); }
    std::uint64_t byte_count() const noexcept { return bytes_; }
    const DeliveredFrame& front() const noexcept { return frames_.front(); }
    void pop_front() noexcept;

    // Rebuilt-frame ESIs, oldest first, at most 256.
    const std::deque<std::uint32_t>& repaired() const noexcept { return repaired_; }
    std::uint32_t take_repaired() noexcept;
    void clear_repaired() noexcept { repaired_.clear(); }

private:
    std::uint64_t byte_limit_;
    std::deque<DeliveredFrame> frames_;
    std::uint64_t bytes_ = 0;
    std::deque<std::uint32_t> repaired_;
};

}  // namespace mirantel::linkcoding
