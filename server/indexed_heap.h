// server/indexed_heap.h -- timer structures over items that know their own place in them. An
// item carries a struct of slots (its member `slots`), one std::uint32_t per structure it can be
// in; the structure keeps that slot, so an item's time can move and an item can leave in
// O(log n) without a search, and neither allocates once its vector has grown to the item count.
// An item must stay put while it is held. Used by the session table (server/session_heap.h) and
// the room table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/time_math.h"

namespace mirantel {

// The slot of an item that is not held.
inline constexpr std::uint32_t no_slot = 0xFFFFFFFFu;

// Items by a time, earliest first.
template <class Item, class Slots>
class IndexedHeap {
public:
    using Slot = std::uint32_t Slots::*;
    explicit IndexedHeap(Slot slot) noexcept : slot_(slot) {}

    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    bool contains(const Item& item) const noexcept { return item.slots.*slot_ != no_slot; }
    // The earliest time held; no_expiry when the heap is empty.
    std::int64_t earliest() const noexcept { return entries_.empty() ? no_expiry : entries_.front().at; }
    // The item at the earliest time; the heap must not be empty.
    Item& top() const noexcept { return *entries_.front().item; }
    // The item's time; no_expiry when it is not held.
    std::int64_t at(const Item& item) const noexcept {
        const std::uint32_t i = item.slots.*slot_;
        return i == no_slot ? no_expiry : entries_[i].at;
    }

    // Holds the item at `at`, or moves it there when it is held already.
    void set(Item& item, std::int64_t at) {
        std::uint32_t& slot = item.slots.*slot_;
        if (slot == no_slot) {
            slot = static_cast<std::uint32_t>(entries_.size());
            entries_.push_back({at, &item});
            sift_up(slot);
            return;
        }
        const std::size_t i = slot;
        const std::int64_t was = entries_[i].at;
        if (at == was) return;   // the common case on the voice path: the time did not move
        entries_[i].at = at;
        if (at < was) {
            sift_up(i);
        } else {
            sift_down(i);
        }
    }

    // Lets the item go; nothing when it is not held.
    void erase(Item& item) noexcept {
        std::uint32_t& slot = item.slots.*slot_;
        if (slot == no_slot) return;
        const std::size_t i = slot;
        slot = no_slot;
        const Entry last = entries_.back();
        entries_.pop_back();
        if (i == entries_.size()) return;   // it was the last entry
        // The last entry fills the hole and moves whichever way its time says.
        place(i, last);
        if (i > 0 && last.at < entries_[(i - 1) / 2].at) {
            sift_up(i);
        } else {
            sift_down(i);
        }
    }

    // Every held item in its place and before none it should follow (for tests).
    bool valid() const noexcept {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].item->slots.*slot_ != i) return false;
            if (i > 0 && entries_[i].at < entries_[(i - 1) / 2].at) return false;
        }
        return true;
    }

private:
    struct Entry {
        std::int64_t at;
        Item* item;
    };

    void place(std::size_t i, Entry e) noexcept {
        entries_[i] = e;
        e.item->slots.*slot_ = static_cast<std::uint32_t>(i);
    }

    void sift_up(std::size_t i) noexcept {
        const Entry e = entries_[i];
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(e.at < entries_[parent].at)) break;
            place(i, entries_[parent]);
            i = parent;
        }
        place(i, e);
    }

    void sift_down(std::size_t i) noexcept {
        const Entry e = entries_[i];
        const std::size_t n = entries_.size();
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= n) break;
            if (child + 1 < n && entries_[child + 1].at < entries_[child].at) ++child;
            if (!(entries_[child].at < e.at)) break;
            place(i, entries_[child]);
            i = child;
        }
        place(i, e);
    }

    std::vector<Entry> entries_;
    Slot slot_;
};

// Items in no particular order, each at most once.
template <class Item, class Slots>
class IndexedSet {
public:
    using Slot = std::uint32_t Slots::*;
    explicit IndexedSet(Slot slot) noexcept : slot_(slot) {}

    std::size_t size() const noexcept { return members_.size(); }
    bool contains(const Item& item) const noexcept { return item.slots.*slot_ != no_slot; }

    void insert(Item& item) {
        std::uint32_t& slot = item.slots.*slot_;
        if (slot != no_slot) return;
        slot = static_cast<std::uint32_t>(members_.size());
        members_.push_back(&item);
    }

    void erase(Item& item) noexcept {
        std::uint32_t& slot = item.slots.*slot_;
        if (slot == no_slot) return;
        Item* const last = members_.back();
        members_[slot] = last;
        last->slots.*slot_ = slot;
        members_.pop_back();
        slot = no_slot;   // after the move: `last` may be `item` itself
    }

    // Visits every member once; a member for which `keep` returns false leaves. `keep` may change
    // the item it is given but must not add members or remove others.
    template <class Keep>
    void sweep(Keep&& keep) {
        for (std::size_t i = 0; i < members_.size();) {
            Item& item = *members_[i];
            if (keep(item)) {
                ++i;
            } else {
                erase(item);   // the last member takes place i and is visited next
            }
        }
    }

private:
    std::vector<Item*> members_;
    Slot slot_;
};

}  // namespace mirantel
