/*
 * Remembers accepted repair headers with a hash of their symbols, so that a repeat can be told
 * from a clash. keys_ is authoritative; by_fss_ and fifo_ are indexes for dropping by window start
 * and by age, and may hold entries whose key is gone. Each insert takes a fresh serial, and an
 * index entry counts only while its serial matches the one in keys_.
 */
#include "linkcoding/repair_keys.h"

#include <cstring>

namespace mirantel::linkcoding {

namespace {
constexpr std::uint64_t mix_multiplier = 0x9E3779B97F4A7C15ull;

std::uint64_t finish(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}
}  // namespace

std::uint64_t hash_bytes(std::span<const std::uint8_t> bytes) noexcept {
    // Seeding with the length separates inputs such as one and two zero bytes, whose tails are
    // both 0.
    std::uint64_t h = bytes.size() * mix_multiplier;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        h = (h ^ w) * mix_multiplier;
        h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    // Packs the last 0 to 7 bytes: an input of 11 bytes makes one full word and three tail bytes
    // at shifts 0, 8 and 16.
    for (std::size_t j = 0; i < bytes.size(); ++i, ++j) tail |= std::uint64_t{bytes[i]} << (8 * j);
    return finish(h ^ tail);
}

RepairKeys::RepairKeys() : keys_(&pool_), by_fss_(&pool_) {}

void RepairKeys::clear() noexcept {
    keys_.clear();
    by_fss_.clear();
    fifo_.clear();
}

RepairSeen RepairKeys::lookup(const RepairHeaderKey& header, std::uint64_t hash) const noexcept {
    const auto it = keys_.find(header);
    if (it == keys_.end()) return RepairSeen::unseen;
    return it->second.hash == hash ? RepairSeen::duplicate : RepairSeen::conflict;
}

void RepairKeys::erase_if_current(const RepairHeaderKey& header, std::uint64_t serial) noexcept {
    const auto it = keys_.find(header);
    if (it != keys_.end() && it->second.serial == serial) keys_.erase(it);
}

void RepairKeys::insert(const RepairHeaderKey& header, std::uint64_t hash, Esi fss) {
    const std::uint64_t serial = next_serial_++;
    keys_.insert_or_assign(header, Entry{hash, fss, serial});
    by_fss_.emplace(fss, Queued{header, serial});
    fifo_.push_back(Queued{header, serial});
    // A stale front entry erases nothing, so the loop goes on until a live oldest key is removed.
    while (keys_.size() > capacity_ && !fifo_.empty()) {
        erase_if_current(fifo_.front().header, fifo_.front().serial);
        fifo_.pop_front();
    }
    // Keys dropped through drop_through leave stale queue entries behind; sweep them out now and
    // then so the queue stays proportional to the keys held.
    if (fifo_.size() > 2 * capacity_ + 64) {
        std::deque<Queued> live;
        for (const Queued& q : fifo_) {
            const auto it = keys_.find(q.header);
            if (it != keys_.end() && it->second.serial == q.serial) live.push_back(q);
        }
        fifo_.swap(live);
    }
    // Keys evicted for capacity leave their entries in this index, so it needs a sweep too; at
    // capacity 1024 it starts above 2112 entries.
    if (by_fss_.size() > 2 * capacity_ + 64) {
        for (auto it = by_fss_.begin(); it != by_fss_.end();) {
            const auto k = keys_.find(it->second.header);
            it = (k != keys_.end() && k->second.serial == it->second.serial) ? std::next(it) : by_fss_.erase(it);
        }
    }
}

void RepairKeys::drop_through(Esi y) noexcept {
    // upper_bound makes the range include keys whose window starts exactly at y.
    const auto end = by_fss_.upper_bound(y);
    for (auto it = by_fss_.begin(); it != end; ++it) erase_if_current(it->second.header, it->second.serial);
    by_fss_.erase(by_fss_.begin(), end);
}

}  // namespace mirantel::linkcoding
