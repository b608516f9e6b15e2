/*
 * Rejects repeated traffic at two levels: single packets by counter, and handshakes by the
 * timestamp last recorded for a client key. A packet goes through rebuild, fresh and then mark,
 * and of these mark alone changes the window. The handshake cache pairs a map with a queue of
 * updates in arrival order. A queue record is live while its time equals that of the map entry,
 * and both eviction and compaction rest on this test.
 */
#include "proto/replay.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/time_math.h"

namespace mirantel {

std::optional<std::uint64_t> ReplayWindow::rebuild(std::uint32_t low) const noexcept {
    if (!seen_) return low;
    // The wrapped 32-bit difference, read as signed, picks the nearer candidate. With highest_
    // 0x100000005 and low 0xFFFFFFFE it is -7, which gives 0xFFFFFFFE, from before the wrap.
    const auto d = static_cast<std::int32_t>(low - static_cast<std::uint32_t>(highest_));
    if (d >= 0) {
        const auto up = static_cast<std::uint64_t>(d);
        if (highest_ > std::numeric_limits<std::uint64_t>::max() - up) return std::nullopt;
        return highest_ + up;
    }
    // Widened before negating, because -2^31 has no positive 32-bit counterpart.
    const auto down = static_cast<std::uint64_t>(-static_cast<std::int64_t>(d));
    if (down > highest_) return std::nullopt;
    return highest_ - down;
}

bool ReplayWindow::fresh(std::uint64_t counter) const noexcept {
    if (!seen_ || counter > highest_) return true;
    const std::uint64_t offset = highest_ - counter;
    if (offset >= replay_window_size) return false;
    const std::uint64_t word = offset < 64 ? low_word_ : high_word_;
    return ((word >> (offset % 64)) & 1u) == 0;
}

void ReplayWindow::mark(std::uint64_t counter) noexcept {
    if (!seen_) {
        seen_ = true;
        highest_ = counter;
        low_word_ = 1;
        high_word_ = 0;
        return;
    }
    if (counter <= highest_) {
        const std::uint64_t offset = highest_ - counter;
        if (offset < 64) {
            low_word_ |= std::uint64_t{1} << offset;
        } else if (offset < replay_window_size) {
            high_word_ |= std::uint64_t{1} << (offset - 64);
        }
        return;
    }
    const std::uint64_t shift = counter - highest_;
    if (shift >= replay_window_size) {
        low_word_ = 0;
        high_word_ = 0;
    } else if (shift >= 64) {
        // With a shift of 70 the old highest moves from bit 0 of the low word to bit 6 of the high
        // one; offsets past 127 fall off.
        high_word_ = shift == 64 ? low_word_ : low_word_ << (shift - 64);
        low_word_ = 0;
    } else {
        // shift is 1..63 here, so 64 - shift stays a valid shift count.
        high_word_ = (high_word_ << shift) | (low_word_ >> (64 - shift));
        low_word_ <<= shift;
    }
    low_word_ |= 1;
    highest_ = counter;
}

std::size_t Key32Hash::operator()(const crypto::Key32& key) const noexcept {
    std::uint64_t h = seed ^ 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < key.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, key.data() + i, 8);
        h ^= w;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
        h += seed;
    }
    h ^= h >> 29;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

HandshakeReplayCache::HandshakeReplayCache(std::uint64_t hash_seed)
    : map_(16, Key32Hash{hash_seed}) {}

bool HandshakeReplayCache::is_replay(const crypto::Key32& key, std::uint64_t timestamp, std::int64_t now) const {
    const auto it = map_.find(key);
    if (it == map_.end()) return false;
    return elapsed_us(now, it->second.time) < replay_window_us && timestamp <= it->second.timestamp;
}

void HandshakeReplayCache::record(const crypto::Key32& key, std::uint64_t timestamp, std::int64_t now) {
    auto it = map_.find(key);
    if (it != map_.end()) {
        // With an unchanged time the record already queued still matches, and a second would be a
        // duplicate.
        const bool moved = it->second.time != now;
        it->second = Entry{timestamp, now};
        if (moved) push_record(key, now);
        return;
    }
    if (map_.size() >= max_entries) evict_for_insert();
    // The entry goes in before its record: push_record may compact, and would drop a record whose
    // entry is absent.
    map_.emplace(key, Entry{timestamp, now});
    push_record(key, now);
}

bool HandshakeReplayCache::record_is_live(const Record& r) const {
    const auto it = map_.find(r.key);
    return it != map_.end() && it->second.time == r.time;
}

void HandshakeReplayCache::evict_for_insert() {
    while (map_.size() >= max_entries && !queue_.empty()) {
        const Record front = queue_.front();
        queue_.pop_front();
        // A key updated since this record was queued has a newer record further back, so its entry
        // stays.
        if (record_is_live(front)) map_.erase(front.key);
    }
}

void HandshakeReplayCache::push_record(const crypto::Key32& key, std::int64_t time) {
    queue_.push_back(Record{key, time});
    // With times that do not go back, at most 65536 records are live, so compacting at 131073
    // removes at least 65537.
    if (queue_.size() <= max_queue_records) return;
    // remove_if keeps the order of the records it keeps and needs no extra buffer.
    const auto live_end = std::remove_if(queue_.begin(), queue_.end(),
                                         [this](const Record& r) { return !record_is_live(r); });
    queue_.erase(live_end, queue_.end());
}

}  // namespace mirantel
