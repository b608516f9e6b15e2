// linkcoding/repair_keys.h -- the repair packets a decoder has already taken, so that a repeated
// packet is recognised (and a different packet under the same header is caught). A key is the
// 12-byte header part (repair key, DT and NSS, FSS, symbol count) plus a 64-bit hash of the
// symbols. At most `capacity` keys, oldest dropped first. One thread only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory_resource>
#include <span>

#include "linkcoding/symbol_window.h"

namespace mirantel::linkcoding {

using RepairHeaderKey = std::array<std::uint8_t, 12>;

// A well-mixed 64-bit hash of bytes; never leaves the process.
std::uint64_t hash_bytes(std::span<const std::uint8_t> bytes) noexcept;

enum class RepairSeen : std::uint8_t { unseen, duplicate, conflict };

class RepairKeys {
public:
    RepairKeys();
    RepairKeys(const RepairKeys&) = delete;
    RepairKeys& operator=(const RepairKeys&) = delete;

    void set_capacity(std::size_t capacity) noexcept { capacity_ = capacity; }
    void clear() noexcept;

    RepairSeen lookup(const RepairHeaderKey& header, std::uint64_t hash) const noexcept;
    // Stores a key not seen before, for a window starting at extended ESI fss. Throws
    // std::bad_alloc.
    void insert(const RepairHeaderKey& header, std::uint64_t hash, Esi fss);
    // Forgets the keys whose window starts at or below y.
    void drop_through(Esi y) noexcept;

    std::size_t size() const noexcept { return keys_.size(); }

private:
    struct Entry {
        std::uint64_t hash = 0;
        Esi fss = 0;
        std::uint64_t serial = 0;
    };
    struct Queued {
        RepairHeaderKey header;
        std::uint64_t serial;
    };
    void erase_if_current(const RepairHeaderKey& header, std::uint64_t serial) noexcept;

    std::size_t capacity_ = 1024;
    std::uint64_t next_serial_ = 0;
    std::pmr::unsynchronized_pool_resource pool_;
    std::pmr::map<RepairHeaderKey, Entry> keys_;
    std::pmr::multimap<Esi, Queued> by_fss_;
    std::deque<Queued> fifo_;  // insertion order; entries already dropped are skipped
};

}  // namespace mirantel::linkcoding
