/*
 * Keeps retransmitted bytes within the source bytes sent recently. Both are counted per time slot
 * in a ring; slot_at advances the ring and clears what it enters, and take compares the sums
 * before charging the newest slot.
 */
#include "linkcoding/retransmit_budget.h"

namespace mirantel::linkcoding {
namespace {

// Slot numbers round down, also before time 0.
std::int64_t slot_number(std::int64_t now) noexcept {
    // Division truncates toward zero, so time -1 would otherwise share slot 0 instead of falling
    // in slot -1.
    const std::int64_t q = now / retransmit_budget_slot_us;
    return (now % retransmit_budget_slot_us < 0) ? q - 1 : q;
}

}  // namespace

std::size_t RetransmitBudget::ring_index(std::int64_t slot) noexcept {
    const auto n = static_cast<std::int64_t>(ring_slots);
    return static_cast<std::size_t>((slot % n + n) % n);
}

RetransmitBudget::Slot& RetransmitBudget::slot_at(std::int64_t now) noexcept {
    const std::int64_t n = slot_number(now);
    if (!started_) {
        started_ = true;
        newest_ = n;
    }
    // A clock that steps back keeps counting in the newest slot: the window never grows.
    if (n > newest_) {
        const auto ring = static_cast<std::int64_t>(ring_slots);
        // A jump of a whole ring or more clears each slot just once.
        for (std::int64_t k = n - newest_ >= ring ? n - ring + 1 : newest_ + 1; k <= n; ++k) {
            ring_[ring_index(k)] = Slot{};
        }
        newest_ = n;
    }
    return ring_[ring_index(newest_)];
}

void RetransmitBudget::note_source(std::uint32_t bytes, std::int64_t now) noexcept { slot_at(now).source += bytes; }

bool RetransmitBudget::take(std::uint32_t bytes, std::int64_t now) noexcept {
    // This must come first, since it moves newest_ and clears expired slots before the sums.
    Slot& current = slot_at(now);
    std::uint64_t source = 0;
    std::uint64_t resent = bytes;
    for (std::size_t back = 0; back < ring_slots; ++back) {
        const Slot& s = ring_[ring_index(newest_ - static_cast<std::int64_t>(back))];
        if (back < source_slots) source += s.source;
        resent += s.resent;
    }
    // A refusal charges nothing, and a request that exactly reaches the source total is granted.
    if (resent > source) return false;
    current.resent += bytes;
    return true;
}

}  // namespace mirantel::linkcoding
