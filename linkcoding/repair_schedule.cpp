/*
 * Keeps planned repairs in a binary heap with the earliest send time at the front. add does not
 * enforce the cap itself, so make_room has to run first.
 */
#include "linkcoding/repair_schedule.h"

#include <algorithm>

namespace mirantel::linkcoding {

namespace {

// std heap functions keep the largest first; "larger" here is "due earlier".
bool later(const RepairSchedule::Entry& a, const RepairSchedule::Entry& b) noexcept {
    return a.send_at != b.send_at ? a.send_at > b.send_at : a.order > b.order;
}

}  // namespace

// With 65530 entries and 10 incoming, the four earliest go; if incoming alone exceeds the cap, the
// loop stops at empty.
void RepairSchedule::make_room(std::size_t incoming) noexcept {
    while (!heap_.empty() && heap_.size() + incoming > max_scheduled_repairs) pop_earliest();
}

void RepairSchedule::add(std::int64_t send_at, std::int64_t deadline) {
    heap_.push_back({send_at, deadline, next_order_});
    ++next_order_;
    std::push_heap(heap_.begin(), heap_.end(), later);
}

void RepairSchedule::pop_earliest() noexcept {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
}

}  // namespace mirantel::linkcoding
