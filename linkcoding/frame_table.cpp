/*
 * Stores frames and believed starts in two ordered maps keyed by start ESI. A guessed record can
 * hold one reference on the start right after it, so guesses form a chain. Giving up, replacing or
 * removing a guess returns that reference through withdraw, which may take down later links too. A
 * caller adds a guess with put first and then imply_next.
 */
#include "linkcoding/frame_table.h"

#include <algorithm>
#include <iterator>

namespace mirantel::linkcoding {

FrameTable::FrameTable() : records_(&pool_), candidates_(&pool_) {}

void FrameTable::clear() noexcept {
    records_.clear();
    candidates_.clear();
}

FrameRecord* FrameTable::find(Esi s) noexcept {
    const auto it = records_.find(s);
    return it == records_.end() ? nullptr : &it->second;
}

// The old record's reference goes first, because the new one may end elsewhere: replacing a guess
// of 4 symbols at 10 withdraws start 14.
FrameRecord& FrameTable::put(Esi s, const FrameRecord& record) {
    if (FrameRecord* old = find(s); old != nullptr && old->implies_next) withdraw(s + old->symbols);
    return records_.insert_or_assign(s, record).first->second;
}

Esi FrameTable::greatest_start_at_or_below(Esi x) const noexcept {
    Esi best = no_esi;
    if (auto it = records_.upper_bound(x); it != records_.begin()) best = std::prev(it)->first;
    // std::max needs no_esi to order below every real start.
    if (auto it = candidates_.upper_bound(x); it != candidates_.begin()) best = std::max(best, std::prev(it)->first);
    return best;
}

void FrameTable::anchor(Esi s) { candidates_[s].anchored = true; }

void FrameTable::imply_next(Esi s) {
    FrameRecord* record = find(s);
    if (record == nullptr || record->implies_next) return;
    // The reference is added before the flag is set, so a failed allocation leaves no claim to
    // withdraw later.
    ++candidates_[s + record->symbols].references;
    record->implies_next = true;
}

void FrameTable::drop_candidate(Esi s) noexcept { candidates_.erase(s); }

void FrameTable::abandon(Esi s) noexcept {
    FrameRecord* record = find(s);
    if (record == nullptr) return;
    // The record stays in the table, so Decoder::examine finds it and does not guess this start
    // again.
    record->abandoned = true;
    if (record->implies_next) {
        record->implies_next = false;
        withdraw(s + record->symbols);
    }
}

// With guesses at 10 (4 symbols) and 14 (3 symbols), abandoning 10 removes candidate 14, its
// record, then candidate 17.
void FrameTable::withdraw(Esi s) noexcept {
    // Iterative: each step moves one frame further along the chain.
    for (;;) {
        const auto it = candidates_.find(s);
        if (it == candidates_.end()) return;
        if (it->second.references > 0) --it->second.references;
        if (it->second.references > 0 || it->second.anchored) return;
        candidates_.erase(it);
        const auto rec = records_.find(s);
        if (rec == records_.end() || rec->second.from_source || rec->second.complete) return;
        const bool implied = rec->second.implies_next;
        const Esi next = s + rec->second.symbols;
        records_.erase(rec);
        if (!implied) return;
        s = next;
    }
}

void FrameTable::remove_candidates_in(Esi from, Esi to) noexcept {
    candidates_.erase(candidates_.lower_bound(from), candidates_.lower_bound(to));
}

void FrameTable::remove_guessed_in(Esi from, Esi to) noexcept {
    // Looked up afresh after each removal: withdrawing can erase records further along.
    for (;;) {
        auto it = records_.lower_bound(from);
        while (it != records_.end() && it->first < to && it->second.from_source) ++it;
        if (it == records_.end() || it->first >= to) return;
        const Esi start = it->first;
        const bool implied = it->second.implies_next;
        const Esi next = start + it->second.symbols;
        records_.erase(it);
        if (implied) withdraw(next);
        from = start + 1;
    }
}

void FrameTable::drop_through(Esi y) noexcept {
    records_.erase(records_.begin(), records_.upper_bound(y));
    candidates_.erase(candidates_.begin(), candidates_.upper_bound(y));
}

}  // namespace mirantel::linkcoding
