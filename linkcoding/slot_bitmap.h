// linkcoding/slot_bitmap.h -- one bit per window slot, with a summary bit per 64-bit word so that
// searches cost in proportion to the set bits, not to the window. One thread only.
#pragma once

#include <cstdint>
#include <vector>

namespace mirantel::linkcoding {

class SlotBitmap {
public:
    static constexpr std::uint32_t npos = UINT32_MAX;

    // `slots` bits, all clear. Throws std::bad_alloc.
    void allocate(std::uint32_t slots);
    void clear_all() noexcept;

    bool test(std::uint32_t slot) const noexcept { return (words_[slot >> 6] >> (slot & 63)) & 1u; }
    void set(std::uint32_t slot) noexcept;
    void clear(std::uint32_t slot) noexcept;

    // The lowest set slot in [begin, end), or npos.
    std::uint32_t find_next(std::uint32_t begin, std::uint32_t end) const noexcept;

private:
    std::vector<std::uint64_t> words_;
    std::vector<std::uint64_t> summary_;  // bit i of summary_[j]: words_[64j + i] is not 0
};

}  // namespace mirantel::linkcoding
