// server/log_wait.h -- the log writer's waits on the event queue: a timed sleep until an event
// arrives, and the final drain after the queue has closed.
#pragma once

#include <chrono>

#include "proto/diag_queue.h"

namespace mirantel::logging {

// Consumer only. Waits at most `timeout` for an event; false when none came, also when the
// wait was ended early without one (EventQueue::wake_consumer).
bool wait_pop(diag::EventQueue& queue, diag::DiagEvent& out, std::chrono::microseconds timeout) noexcept;

// Lets a producer that has claimed a cell finish copying its event in.
void let_producer_finish() noexcept;

// After close(): pops every event that was claimed before the close, waiting for producers still
// copying into their cell. Calls sink(event) for each.
template <class Sink>
void drain_after_close(diag::EventQueue& queue, Sink&& sink) noexcept {
    diag::DiagEvent event;
    for (;;) {
        if (queue.try_pop(event)) {
            sink(event);
        } else if (queue.pending_claims()) {
            let_producer_finish();
        } else {
            return;
        }
    }
}

}  // namespace mirantel::logging
