/*
 * Keeps completed frames back to back in one byte buffer, with offsets in the records because the
 * buffer may move when it grows.
 */
#include "linkcoding/decoded_list.h"

#include <algorithm>

namespace mirantel::linkcoding {

void DecodedList::configure(std::uint64_t memory_limit_bytes, std::uint32_t window_symbols) noexcept {
    const std::uint64_t m = memory_limit_bytes < decoded_min_byte_limit ? decoded_small_limit_records
                                                                        : memory_limit_bytes / decoded_bytes_per_record;
    // The floor of 4096 outweighs the 1024 of small limits. A limit of 67108864 gives 67108864 /
    // 64 = 1048576 records, exactly the cap.
    record_limit_ = std::min(std::max({m, std::uint64_t{window_symbols}, decoded_min_records}), decoded_max_records);
    byte_limit_ = std::max(memory_limit_bytes, decoded_min_byte_limit);
}

std::uint8_t* DecodedList::append(std::uint32_t esi, std::uint8_t flow, bool repaired, std::uint32_t length) {
    const std::size_t offset = bytes_.size();
    // Reserving first means push_back cannot throw once bytes_ has grown, so a failed allocation
    // leaves the list's contents as they were.
    frames_.reserve(frames_.size() + 1);
    bytes_.resize(offset + length);
    frames_.push_back({esi, flow, repaired, offset, length});
    return bytes_.data() + offset;
}

void DecodedList::clear() noexcept {
    frames_.clear();
    bytes_.clear();
}

}  // namespace mirantel::linkcoding
