/*
 * Keeps finished packets in a ring of byte buffers that starts at 16 slots and doubles as needed
 * up to the cap. push builds each packet in the slot after the newest, and pop_front empties the
 * oldest slot but keeps its memory unless it grew large.
 */
#include "linkcoding/packet_queue.h"

#include <algorithm>

namespace mirantel::linkcoding {

namespace {
constexpr std::size_t first_slots = 16;
// A buffer grown past this by an unusually large packet is released rather than kept.
constexpr std::size_t kept_buffer_bytes = 4096;
}  // namespace

void PacketQueue::grow() {
    const std::size_t size = std::min(std::max(first_slots, slots_.size() * 2), max_queued_packets);
    std::vector<std::vector<std::uint8_t>> slots(size);
    // Unrolls the ring so that the oldest packet lands in slot 0.
    for (std::size_t i = 0; i < slots_.size(); ++i) slots[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(slots);
    head_ = 0;
}

void PacketQueue::push(PacketKind kind, std::uint32_t stream_id, std::uint32_t packet_number,
                       std::span<const std::uint8_t> body) {
    if (count_ == max_queued_packets) pop_front();
    if (count_ == slots_.size()) grow();
    std::vector<std::uint8_t>& slot = slots_[(head_ + count_) % slots_.size()];
    // Built before count_ moves, so a throw here leaves the slot outside the queue.
    build_coded_packet(kind, stream_id, packet_number, body, slot);
    ++count_;
}

void PacketQueue::pop_front() noexcept {
    if (count_ == 0) return;
    std::vector<std::uint8_t>& slot = slots_[head_];
    if (slot.capacity() > kept_buffer_bytes) {
        std::vector<std::uint8_t>().swap(slot);
    } else {
        slot.clear();
    }
    head_ = (head_ + 1) % slots_.size();
    --count_;
}

}  // namespace mirantel::linkcoding
