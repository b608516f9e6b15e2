/*
 * Decides whether a packet belongs to the stream being followed. Packets of another stream build
 * up one candidate in check; enough distinct ones make adopt switch over, retiring the old stream
 * with the highest ESI that note_last_esi gathered for it.
 */
#include "linkcoding/stream_tracker.h"

#include <algorithm>

namespace mirantel::linkcoding {

const StreamTracker::Retired* StreamTracker::find_retired(std::uint32_t stream) const noexcept {
    const auto it = std::find_if(retired_.begin(), retired_.end(), [&](const Retired& r) { return r.stream == stream; });
    return it == retired_.end() ? nullptr : &*it;
}

StreamVerdict StreamTracker::check(std::uint32_t stream, std::uint32_t number, std::uint32_t first_esi) noexcept {
    if (!known_) {
        known_ = true;
        current_ = stream;
        return StreamVerdict::current;
    }
    if (stream == current_) {
        // A single packet of the current stream discards the candidate's progress, so
        // confirmations must arrive without one in between.
        candidate_count_ = 0;
        candidate_pairs_.clear();
        return StreamVerdict::current;
    }
    // With last_esi 100, a packet starting at 100 is late, while one starting at 101 may count
    // towards adopting the stream again.
    if (const Retired* r = find_retired(stream); r != nullptr && !esi_after(first_esi, r->last_esi)) {
        return StreamVerdict::stale;
    }
    const Pair pair{number, first_esi};
    if (stream == candidate_ && candidate_count_ > 0) {
        // A duplicated packet repeats its pair and must not count as another confirmation.
        if (std::find(candidate_pairs_.begin(), candidate_pairs_.end(), pair) != candidate_pairs_.end()) {
            return StreamVerdict::stale;
        }
        ++candidate_count_;
        if (candidate_pairs_.size() < candidate_pairs_remembered) candidate_pairs_.push_back(pair);
    } else {
        candidate_ = stream;
        candidate_count_ = 1;
        candidate_pairs_.assign(1, pair);
    }
    if (candidate_count_ < stream_confirmations) return StreamVerdict::stale;
    adopt(stream);
    return StreamVerdict::adopted;
}

void StreamTracker::adopt(std::uint32_t stream) noexcept {
    if (const Retired* r = find_retired(stream); r != nullptr) {
        guard_armed_ = true;
        guard_esi_ = r->last_esi;
        // guard_esi_ is copied first because r points into this vector. Erasing before retire also
        // frees a place, so the oldest entry need not be evicted.
        retired_.erase(retired_.begin() + (r - retired_.data()));
    } else {
        guard_armed_ = false;
    }
    if (highest_set_) retire(current_, highest_);
    current_ = stream;
    // A returning stream resumes from its remembered ESI, so retiring it again early does not lose
    // that mark.
    highest_set_ = guard_armed_;
    highest_ = guard_armed_ ? guard_esi_ : 0;
    candidate_count_ = 0;
    candidate_pairs_.clear();
}

void StreamTracker::retire(std::uint32_t stream, std::uint32_t last_esi) noexcept {
    for (Retired& r : retired_) {
        if (r.stream != stream) continue;
        if (esi_after(last_esi, r.last_esi)) r.last_esi = last_esi;
        return;
    }
    if (retired_.size() >= retired_streams_kept) retired_.erase(retired_.begin());
    retired_.push_back({stream, last_esi});
}

void StreamTracker::note_last_esi(std::uint32_t last) noexcept {
    // Serial order survives wrap-around: after 0xFFFFFFFF, a last ESI of 2 is later by 3 and
    // becomes the highest.
    if (!highest_set_ || esi_after(last, highest_)) {
        highest_ = last;
        highest_set_ = true;
    }
}

}  // namespace mirantel::linkcoding
