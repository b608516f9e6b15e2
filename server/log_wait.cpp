#include "server/log_wait.h"

#include <thread>

#include "platform/clock.h"
#include "platform/thread.h"

namespace mirantel::logging {

bool wait_pop(diag::EventQueue& queue, diag::DiagEvent& out, std::chrono::microseconds timeout) noexcept {
    const std::int64_t deadline = platform::monotonic_us() + timeout.count();
    for (;;) {
        if (queue.try_pop(out)) return true;
        if (queue.pending_claims()) {
            // The head cell's producer is still copying its event in; that copy never waits on
            // anything, so give it the moment it needs instead of reporting "no event".
            let_producer_finish();
            continue;
        }
        const std::int64_t left = deadline - platform::monotonic_us();
        if (left <= 0) return false;
        if (!queue.announce_sleep()) {
            queue.end_sleep();
            continue;   // an event is on its way
        }
        platform::wait_while_equal(queue.sleep_word(), 1, left);
        queue.end_sleep();
        // Woken by a producer whose neighbour in the queue is still copying its event in: that
        // event is a moment away, so take it rather than report "no event".
        if (queue.try_pop(out)) return true;
        if (queue.pending_claims()) continue;
        // Woken to look at a stop flag, by a producer whose event was taken before this sleep
        // began, timed out or interrupted: the caller decides.
        return false;
    }
}

void let_producer_finish() noexcept { std::this_thread::yield(); }

}  // namespace mirantel::logging
