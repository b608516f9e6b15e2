#include "proto/diag_queue.h"

#include <thread>

#include "platform/clock.h"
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

    // Pairs with the fence in wait_pop: either the consumer sees this event before it sleeps,
    // or we see its flag and wake it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_relaxed) != 0 &&
        sleeping_.exchange(0, std::memory_order_acq_rel) == 1) {
        platform::wake_one(sleeping_);
    }
    return PushResult::queued;
}

bool EventQueue::try_pop(DiagEvent& out) noexcept {
    Cell& cell = cells_[head_ & mask];
    if (cell.sequence.load(std::memory_order_acquire) != head_ + 1) return false;
    out = cell.event;
    cell.sequence.store(head_ + queue_capacity, std::memory_order_release);
    ++head_;
    return true;
}

bool EventQueue::wait_pop(DiagEvent& out, std::chrono::microseconds timeout) noexcept {
    const std::int64_t deadline = platform::monotonic_us() + timeout.count();
    for (;;) {
        if (try_pop(out)) return true;
        if (pending_claims()) {
            // The head cell's producer is still copying its event in; that copy never waits on
            // anything, so give it the moment it needs instead of reporting "no event".
            pause();
            continue;
        }
        const std::int64_t left = deadline - platform::monotonic_us();
        if (left <= 0) return false;
        sleeping_.store(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!pending_claims()) platform::wait_while_equal(sleeping_, 1, left);
        // Woken, timed out or interrupted: the loop looks again either way.
        sleeping_.store(0, std::memory_order_relaxed);
    }
}

void EventQueue::close() noexcept { closed_.store(true, std::memory_order_seq_cst); }

bool EventQueue::pending_claims() const noexcept {
    return tail_.load(std::memory_order_acquire) != head_;
}

void EventQueue::pause() const noexcept { std::this_thread::yield(); }

}  // namespace mirantel::diag
