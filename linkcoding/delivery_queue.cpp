/*
 * Moves completed frames from the decoder's list into a queue that owns their bytes, keeping a
 * running byte total for the full() limit and remembering only the newest ESIs of rebuilt frames
 * for feedback.
 */
#include "linkcoding/delivery_queue.h"

namespace mirantel::linkcoding {

void DeliveryQueue::take_from(DecodedList& list) {
    for (const DecodedFrame& f : list.frames()) {
        const auto bytes = list.bytes_of(f);
        frames_.push_back({f.esi, f.flow, f.repaired, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        bytes_ += bytes.size();
        if (f.repaired) repaired_.push_back(f.esi);
    }
    while (repaired_.size() > repaired_esis_kept) repaired_.pop_front();
    list.clear();
}

void DeliveryQueue::pop_front() noexcept {
    bytes_ -= frames_.front().bytes.size();
    frames_.pop_front();
}

// Precondition: repaired() is not empty.
std::uint32_t DeliveryQueue::take_repaired() noexcept {
    const std::uint32_t esi = repaired_.front();
    repaired_.pop_front();
    return esi;
}

}  // namespace mirantel::linkcoding
