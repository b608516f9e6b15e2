/*
 * Keeps a two-level bitmap: set and clear update a slot's word and its summary bit together, and
 * find_next uses the summary to jump over empty words. Slots are not checked against the allocated
 * size, so callers must stay below it.
 */
#include "linkcoding/slot_bitmap.h"

#include <algorithm>
#include <bit>

namespace mirantel::linkcoding {

void SlotBitmap::allocate(std::uint32_t slots) {
    // Rounds up: 100 slots take 2 words and 1 summary word.
    const std::size_t words = (std::size_t{slots} + 63) / 64;
    words_.assign(words, 0);
    summary_.assign((words + 63) / 64, 0);
}

void SlotBitmap::clear_all() noexcept {
    std::fill(words_.begin(), words_.end(), 0);
    std::fill(summary_.begin(), summary_.end(), 0);
}

void SlotBitmap::set(std::uint32_t slot) noexcept {
    const std::uint32_t w = slot >> 6;
    words_[w] |= std::uint64_t{1} << (slot & 63);
    summary_[w >> 6] |= std::uint64_t{1} << (w & 63);
}

void SlotBitmap::clear(std::uint32_t slot) noexcept {
    const std::uint32_t w = slot >> 6;
    words_[w] &= ~(std::uint64_t{1} << (slot & 63));
    // Other slots may still be set in this word; dropping its summary bit early would hide them
    // from find_next.
    if (words_[w] == 0) summary_[w >> 6] &= ~(std::uint64_t{1} << (w & 63));
}

std::uint32_t SlotBitmap::find_next(std::uint32_t begin, std::uint32_t end) const noexcept {
    if (begin >= end) return npos;
    std::uint32_t w = begin >> 6;
    // The first word may hold bits below `begin`.
    std::uint64_t bits = words_[w] & (~std::uint64_t{0} << (begin & 63));
    // Uses end - 1 because end is exclusive: 128 gives word 1, not word 2, which may not exist.
    const std::uint32_t last_word = (end - 1) >> 6;
    while (bits == 0) {
        // Skip to the next non-empty word through the summary.
        std::uint32_t next = w + 1;
        if (next > last_word) return npos;
        std::uint32_t s = next >> 6;
        std::uint64_t sbits = summary_[s] & (~std::uint64_t{0} << (next & 63));
        while (sbits == 0) {
            ++s;
            if (std::size_t{s} * 64 > last_word) return npos;
            sbits = summary_[s];
        }
        w = s * 64 + static_cast<std::uint32_t>(std::countr_zero(sbits));
        if (w > last_word) return npos;
        bits = words_[w];
    }
    const std::uint32_t slot = w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
    // The last word can hold bits past the range: with end 70 and only slot 75 set, the search
    // finds 75 and returns npos.
    return slot < end ? slot : npos;
}

}  // namespace mirantel::linkcoding
