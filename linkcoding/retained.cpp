/*
 * Stores packet copies in an ordered map and recycles its nodes through spare_. retain() fills a
 * node taken from the spares, or a newly built one, and links it in; erasing and trimming end in
 * release(), which parks the node with its body buffer or frees it. renumber() moves a node within
 * the map and bypasses the spares.
 */
#include "linkcoding/retained.h"

#include "linkcoding/packet.h"

namespace mirantel::linkcoding {

namespace {
// Spare entries kept for reuse; bodies larger than a voice packet are not worth keeping.
constexpr std::size_t max_spare_entries = 64;
constexpr std::size_t kept_body_bytes = 4096;
}  // namespace

// Trimming follows insertion, so the new entry can itself be dropped: with a limit of 3 and 5, 6,
// 7 held, retaining 4 drops 4 again.
void RetainedPackets::retain(std::uint64_t packet_number, std::span<const std::uint8_t> body,
                             std::int64_t deadline, std::int64_t now) {
    if (spare_.capacity() < max_spare_entries) spare_.reserve(max_spare_entries);
    auto fill = [&](RetainedPacket& entry) {
        entry.body.assign(body.begin(), body.end());
        entry.esi = body.size() >= esi_trailer_len ? get_u32(body.data() + body.size() - esi_trailer_len) : 0;
        entry.deadline = deadline;
        entry.last_sent_us = now;
        entry.retransmissions = 0;
    };
    if (auto it = map_.find(packet_number); it != map_.end()) {
        fill(it->second);
    } else {
        Map::node_type node;
        if (!spare_.empty()) {
            node = std::move(spare_.back());
            spare_.pop_back();
            node.key() = packet_number;
        } else {
            // A node handle cannot be built directly, so a one-entry map makes the node.
            Map one;
            one.emplace(packet_number, RetainedPacket{});
            node = one.extract(one.begin());
        }
        fill(node.mapped());  // filled before insertion, so a failed copy leaves no half entry
        map_.insert(std::move(node));
    }
    while (map_.size() > limit_) release(map_.begin());
}

RetainedPacket* RetainedPackets::find(std::uint64_t packet_number) noexcept {
    auto it = map_.find(packet_number);
    return it == map_.end() ? nullptr : &it->second;
}

bool RetainedPackets::erase(std::uint64_t packet_number) noexcept {
    auto it = map_.find(packet_number);
    if (it == map_.end()) return false;
    release(it);
    return true;
}

RetainedPackets::Map::iterator RetainedPackets::erase(Map::iterator it) noexcept {
    auto next = std::next(it);
    release(it);
    return next;
}

void RetainedPackets::erase_range(std::uint64_t first, std::uint64_t end) noexcept {
    auto it = map_.lower_bound(first);
    while (it != map_.end() && it->first < end) it = erase(it);
}

RetainedPackets::Map::iterator RetainedPackets::renumber(Map::iterator it, std::uint64_t packet_number,
                                                         std::int64_t now, std::uint8_t retransmissions) noexcept {
    // If `it` is not the last entry, a loop to end() will meet the moved entry again at the top.
    auto next = std::next(it);
    Map::node_type node = map_.extract(it);
    node.key() = packet_number;
    node.mapped().last_sent_us = now;
    node.mapped().retransmissions = retransmissions;
    map_.insert(std::move(node));
    return next;
}

void RetainedPackets::release(Map::iterator it) noexcept {
    Map::node_type node = map_.extract(it);
    // Capacity counts, not size, because a parked body keeps its whole buffer; the bodies of 64
    // spares hold at most 64 x 4096 = 262144 bytes.
    if (spare_.size() < max_spare_entries && node.mapped().body.capacity() <= kept_body_bytes) {
        spare_.push_back(std::move(node));  // capacity reserved in retain(): no allocation here
    }
}

}  // namespace mirantel::linkcoding
