// server/session_heap.h -- the session table's timer structures. Each session knows its place in
// each of them (Session::slots), so a session's time can move and a session can leave in
// O(log n) without a search; neither allocates once its vector has grown to the session count.
// Touched only under the engine lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/time_math.h"
#include "server/session.h"

namespace mirantel {

// Sessions by a time, earliest first.
class SessionHeap {
public:
    using Slot = std::uint32_t TimerSlots::*;
    explicit SessionHeap(Slot slot) noexcept : slot_(slot) {}

    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    bool contains(const Session& s) const noexcept { return s.slots.*slot_ != no_slot; }
    // The earliest time held; no_expiry when the heap is empty.
    std::int64_t earliest() const noexcept { return entries_.empty() ? no_expiry : entries_.front().at; }
    // The session at the earliest time; the heap must not be empty.
    Session& top() const noexcept { return *entries_.front().session; }
    // The session's time; no_expiry when it is not held.
    std::int64_t at(const Session& s) const noexcept;

    // Holds the session at `at`, or moves it there when it is held already.
    void set(Session& s, std::int64_t at);
    // Lets the session go; nothing when it is not held.
    void erase(Session& s) noexcept;
    // Every held session in its place and before none it should follow (for tests).
    bool valid() const noexcept;

private:
    struct Entry {
        std::int64_t at;
        Session* session;
    };
    void place(std::size_t i, Entry e) noexcept;
    void sift_up(std::size_t i) noexcept;
    void sift_down(std::size_t i) noexcept;

    std::vector<Entry> entries_;
    Slot slot_;
};

// Sessions in no particular order, each at most once.
class SessionSet {
public:
    using Slot = std::uint32_t TimerSlots::*;
    explicit SessionSet(Slot slot) noexcept : slot_(slot) {}

    std::size_t size() const noexcept { return members_.size(); }
    bool contains(const Session& s) const noexcept { return s.slots.*slot_ != no_slot; }
    void insert(Session& s);
    void erase(Session& s) noexcept;

    // Visits every member once; a member for which `keep` returns false leaves. `keep` may change
    // the session it is given but must not add members or remove others.
    template <class Keep>
    void sweep(Keep&& keep) {
        for (std::size_t i = 0; i < members_.size();) {
            Session& s = *members_[i];
            if (keep(s)) {
                ++i;
            } else {
                erase(s);   // the last member takes place i and is visited next
            }
        }
    }

private:
    std::vector<Session*> members_;
    Slot slot_;
};

}  // namespace mirantel
