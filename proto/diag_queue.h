// proto/diag_queue.h -- the bounded event queue between every emitter and the log writer.
//
// Many producers, one consumer. A fixed ring of cells, each with its own sequence number
// (D. Vyukov's bounded queue): a producer claims a cell with one compare-and-swap and never
// waits -- when the ring is full it gets `full` back at once. The queue itself never waits and
// reads no clock: the log writer sleeps on the queue's announcement word (server/log_wait.h),
// and a producer wakes it only when it has announced that it sleeps, so the common push costs
// no system call. The sleep is a wait on the announcement word itself, so a wake-up can never
// be lost between the check and the sleep.
#pragma once

#include <array>
#include <atomic>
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
    // True while some producer has claimed a cell the consumer has not read yet: when try_pop
    // fails meanwhile, that producer is still copying its event in (which never waits).
    bool pending_claims() const noexcept;
    // The consumer's sleep: announce_sleep() raises the word producers check after each push
    // and returns false when an event is already on its way (then do not sleep); the consumer
    // then sleeps while sleep_word() holds 1 and calls end_sleep() when it wakes.
    bool announce_sleep() noexcept;
    void end_sleep() noexcept { sleeping_.store(0, std::memory_order_relaxed); }
    // Wakes a sleeping consumer without an event (to make it look at a stop flag).
    void wake_consumer() noexcept;
    std::atomic<std::uint32_t>& sleep_word() noexcept { return sleeping_; }
    // The reader is leaving: later pushes return `closed`. Events already queued can still be
    // popped; a producer that was half-way through a push shows in pending_claims().
    void close() noexcept;
    bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    static constexpr std::size_t capacity() noexcept { return queue_capacity; }

private:
    struct alignas(64) Cell {
        std::atomic<std::uint64_t> sequence;
        DiagEvent event;
    };
    static_assert((queue_capacity & (queue_capacity - 1)) == 0, "ring size must be a power of two");
    static constexpr std::uint64_t mask = queue_capacity - 1;

    std::array<Cell, queue_capacity> cells_;
    alignas(64) std::atomic<std::uint64_t> tail_{0};   // next cell a producer claims
    alignas(64) std::uint64_t head_ = 0;               // next cell the consumer reads
    alignas(64) std::atomic<std::uint32_t> sleeping_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace mirantel::diag
