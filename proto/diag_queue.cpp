#include "proto/diag_queue.h"

#include "platform/thread.h"

namespace mirantel::diag {

// Cell protocol: a cell whose sequence equals the claim position is free for that producer; it
// stores position + 1 once the event is copied in; the consumer stores position + capacity
// after reading, which frees the cell for the next lap.

EventQueue::EventQueue() noexcept {
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        cells_[i].sequence.store(i, std::memory_order_relaxed);
    }
}

PushResult EventQueue::try_push(const DiagEvent& event) noexcept {
    if (closed_.load(std::memory_order_acquire)) return PushResult::closed;
    std::uint64_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
        cell = &cells_[pos & mask];
        const std::uint64_t seq = cell->sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::int64_t>(seq - pos);
        if (diff == 0) {
            if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            return PushResult::full;   // the cell still holds last lap's event
        } else {
            pos = tail_.load(std::memory_order_relaxed);
        }
    }
    cell->event = event;
    cell->sequence.store(pos + 1, std::memory_order_release);

    // Pairs with the fence in announce_sleep: either the consumer sees this event before it sleeps,
    // or we see its flag and wake it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wake_consumer();
    return PushResult::queued;
}

void EventQueue::wake_consumer() noexcept {
    if (sleeping_.load(std::memory_order_relaxed) != 0 &&
        sleeping_.exchange(0, std::memory_order_acq_rel) == 1) {
        platform::wake_one(sleeping_);
    }
}

bool EventQueue::try_pop(DiagEvent& out) noexcept {
    Cell& cell = cells_[head_ & mask];
    if (cell.sequence.load(std::memory_order_acquire) != head_ + 1) return false;
    out = cell.event;
    cell.sequence.store(head_ + queue_capacity, std::memory_order_release);
    ++head_;
    return true;
}

bool EventQueue::announce_sleep() noexcept {
    sleeping_.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return !pending_claims();
}

void EventQueue::close() noexcept { closed_.store(true, std::memory_order_seq_cst); }

bool EventQueue::pending_claims() const noexcept {
    return tail_.load(std::memory_order_acquire) != head_;
}

}  // namespace mirantel::diag
