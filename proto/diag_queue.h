// proto/diag_queue.h -- the bounded event queue between every emitter and the log writer.
//
// Many producers, one consumer. A fixed ring of cells, each with its own sequence number
// (D. Vyukov's bounded queue): a producer claims a cell with one compare-and-swap and never
// waits -- when the ring is full it gets `full` back at once. The consumer may sleep in
// wait_pop(); a producer wakes it only when it has announced that it sleeps, so the common
// push costs no system call. The sleep is a wait on the announcement word itself, so a wake-up
// can never be lost between the check and the sleep.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "proto/diag.h"

namespace mirantel::diag {

enum class PushResult { queued, full, closed };

class EventQueue {
public:
    EventQueue() noexcept;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Any thread. Never blocks; `closed` once the reader has gone.
    PushResult try_push(const DiagEvent& event) noexcept;

    // Consumer only.
    bool try_pop(DiagEvent& out) noexcept;
    // Waits at most `timeout` for an event; false when none came.
    bool wait_pop(DiagEvent& out, std::chrono::microseconds timeout) noexcept;
    // The reader is leaving: later pushes return `closed`. Events already queued can still be
    // popped; a producer that was half-way through a push is waited for by drain_after_close.
    void close() noexcept;
    bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }
    // After close(): pops every event that was claimed before the close, waiting for producers
    // still copying into their cell. Calls sink(event) for each.
    template <class Sink>
    void drain_after_close(Sink&& sink) noexcept;

    static constexpr std::size_t capacity() noexcept { return queue_capacity; }

private:
    struct alignas(64) Cell {
        std::atomic<std::uint64_t> sequence;
        DiagEvent event;
    };
    static_assert((queue_capacity & (queue_capacity - 1)) == 0, "ring size must be a power of two");
    static constexpr std::uint64_t mask = queue_capacity - 1;

    bool pending_claims() const noexcept;
    void pause() const noexcept;

    std::array<Cell, queue_capacity> cells_;
    alignas(64) std::atomic<std::uint64_t> tail_{0};   // next cell a producer claims
    alignas(64) std::uint64_t head_ = 0;               // next cell the consumer reads
    alignas(64) std::atomic<std::uint32_t> sleeping_{0};
    std::atomic<bool> closed_{false};
};

template <class Sink>
void EventQueue::drain_after_close(Sink&& sink) noexcept {
    DiagEvent event;
    for (;;) {
        if (try_pop(event)) {
            sink(event);
        } else if (pending_claims()) {
            pause();
        } else {
            return;
        }
    }
}

}  // namespace mirantel::diag
