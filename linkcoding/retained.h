// linkcoding/retained.h -- copies of recent source packets, kept for retransmission, by 64-bit
// packet number. At most `limit` entries; beyond it the smallest packet number goes. Released
// entries are reused, so steady retaining allocates nothing. One thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace mirantel::linkcoding {

struct RetainedPacket {
    std::vector<std::uint8_t> body;   // frame bytes and ESI trailer
    std::uint32_t esi = 0;            // the frame's first ESI (the body's last four bytes)
    std::int64_t deadline = 0;
    std::int64_t last_sent_us = 0;
    std::uint8_t retransmissions = 0;
};

class RetainedPackets {
public:
    using Map = std::map<std::uint64_t, RetainedPacket>;

    explicit RetainedPackets(std::uint32_t limit) noexcept : limit_(limit) {}

    // Inserts or replaces the entry for packet_number (last_sent_us = now, no retransmissions),
    // then drops the smallest numbers beyond the limit. Throws std::bad_alloc.
    void retain(std::uint64_t packet_number, std::span<const std::uint8_t> body, std::int64_t deadline,
                std::int64_t now);

    RetainedPacket* find(std::uint64_t packet_number) noexcept;
    // Removes the entry; false when there was none.
    bool erase(std::uint64_t packet_number) noexcept;
    // Removes the entry at `it` and returns the next one.
    Map::iterator erase(Map::iterator it) noexcept;

    // Removes every entry numbered in [first, end).
    void erase_range(std::uint64_t first, std::uint64_t end) noexcept;
    // Moves the entry at `it` to `packet_number` (which must be free and above every kept
    // number, so the limit still holds) with last_sent_us = now and the given retransmission
    // count, without copying its body. Returns the entry that followed `it`.
    Map::iterator renumber(Map::iterator it, std::uint64_t packet_number, std::int64_t now,
                           std::uint8_t retransmissions) noexcept;

    // Ascending packet numbers.
    Map& entries() noexcept { return map_; }
    const Map& entries() const noexcept { return map_; }
    std::size_t size() const noexcept { return map_.size(); }
    std::uint32_t limit() const noexcept { return limit_; }

private:
    void release(Map::iterator it) noexcept;

    std::uint32_t limit_;
    Map map_;
    std::vector<Map::node_type> spare_;
};

}  // namespace mirantel::linkcoding
