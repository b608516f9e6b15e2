/*
 * Keeps sessions in a binary heap with the earliest time on top, and in an unordered set. Each
 * session stores its own index in the slot that `slot_` selects, so it is found, moved or removed
 * without a search. In return, whatever moves an entry must rewrite that slot, which place() does
 * for the heap.
 */
#include "server/session_heap.h"

namespace mirantel {

std::int64_t SessionHeap::at(const Session& s) const noexcept {
    const std::uint32_t i = s.slots.*slot_;
    return i == no_slot ? no_expiry : entries_[i].at;
}

void SessionHeap::set(Session& s, std::int64_t at) {
    std::uint32_t& slot = s.slots.*slot_;
    if (slot == no_slot) {
        slot = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back({at, &s});
        sift_up(slot);
        return;
    }
    const std::size_t i = slot;
    const std::int64_t was = entries_[i].at;
    if (at == was) return;   // the common case on the voice path: the pair's next work did not move
    entries_[i].at = at;
    if (at < was) {
        sift_up(i);
    } else {
        sift_down(i);
    }
}

void SessionHeap::erase(Session& s) noexcept {
    std::uint32_t& slot = s.slots.*slot_;
    if (slot == no_slot) return;
    const std::size_t i = slot;
    slot = no_slot;
    const Entry last = entries_.back();
    entries_.pop_back();
    if (i == entries_.size()) return;   // it was the last entry
    // The last entry fills the hole and moves whichever way its time says.
    place(i, last);
    // The last entry may come from another branch and be earlier than the hole's parent. In a heap
    // of times 1, 10, 2, 11, 12, 3, 4, erasing 11 puts 4 under 10, so it has to rise.
    if (i > 0 && last.at < entries_[(i - 1) / 2].at) {
        sift_up(i);
    } else {
        sift_down(i);
    }
}

bool SessionHeap::valid() const noexcept {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].session->slots.*slot_ != i) return false;
        if (i > 0 && entries_[i].at < entries_[(i - 1) / 2].at) return false;
    }
    return true;
}

void SessionHeap::place(std::size_t i, Entry e) noexcept {
    entries_[i] = e;
    e.session->slots.*slot_ = static_cast<std::uint32_t>(i);
}

void SessionHeap::sift_up(std::size_t i) noexcept {
    const Entry e = entries_[i];
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        // Equal times stop the climb, so ties cost no moves.
        if (!(e.at < entries_[parent].at)) break;
        place(i, entries_[parent]);
        i = parent;
    }
    place(i, e);
}

void SessionHeap::sift_down(std::size_t i) noexcept {
    const Entry e = entries_[i];
    const std::size_t n = entries_.size();
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= n) break;
        // The earlier child is the one to lift, since it becomes its sibling's parent and must not
        // be later.
        if (child + 1 < n && entries_[child + 1].at < entries_[child].at) ++child;
        if (!(entries_[child].at < e.at)) break;
        place(i, entries_[child]);
        i = child;
    }
    place(i, e);
}

void SessionSet::insert(Session& s) {
    std::uint32_t& slot = s.slots.*slot_;
    if (slot != no_slot) return;
    slot = static_cast<std::uint32_t>(members_.size());
    members_.push_back(&s);
}

void SessionSet::erase(Session& s) noexcept {
    std::uint32_t& slot = s.slots.*slot_;
    if (slot == no_slot) return;
    Session* const last = members_.back();
    // Filling the hole with the last member makes removal constant time but changes the order.
    members_[slot] = last;
    last->slots.*slot_ = slot;
    members_.pop_back();
    slot = no_slot;   // after the move: `last` may be `s` itself
}

}  // namespace mirantel
