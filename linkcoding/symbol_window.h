// linkcoding/symbol_window.h -- the decoder's window of source symbols: extended ESIs, the range
// [low, highest], one slot of E bytes per ESI in it, and the covered and dirty bits. Storage is
// allocated once, at the first packet. One thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "linkcoding/slot_bitmap.h"

namespace mirantel::linkcoding {

// ESIs inside the decoder are signed 64-bit: the first ESI seen becomes ESI + 2^32, later ones
// the value nearest the highest so far. The offset keeps every value positive.
using Esi = std::int64_t;
inline constexpr Esi esi_offset = Esi{1} << 32;
inline constexpr Esi no_esi = -1;

// The 64-bit value nearest `reference` whose low 32 bits are `wire`.
constexpr Esi extend_esi(Esi reference, std::uint32_t wire) {
    return reference + static_cast<std::int32_t>(wire - static_cast<std::uint32_t>(reference));
}

class SymbolWindow {
public:
    // Sizes the slots (W of E bytes) and clears everything; throws std::bad_alloc.
    void allocate(std::uint32_t window_symbols, std::uint32_t symbol_size);
    bool allocated() const noexcept { return !slot_esi_.empty(); }
    // Back to empty with no highest and the lowest floor; storage is kept.
    void clear() noexcept;

    // Sets the first highest ESI of a window.
    void start(Esi highest) noexcept;
    Esi highest() const noexcept { return highest_; }
    Esi floor() const noexcept { return floor_; }
    Esi low() const noexcept;
    bool contains(Esi x) const noexcept { return x >= low() && x <= highest_; }

    // Frees every slot holding an ESI <= y and raises nothing else.
    void free_through(Esi y) noexcept;
    // Moves highest up to a (a > highest); the caller has freed what falls out.
    void set_highest(Esi a) noexcept;
    void raise_floor(Esi f) noexcept;

    bool known(Esi x) const noexcept { return contains(x) && slot_esi_[slot(x)] == x; }
    const std::uint8_t* symbol(Esi x) const noexcept { return store_.data() + std::size_t{slot(x)} * symbol_size_; }
    // The slot of x, claimed for x (x must be in the window); the caller writes its E bytes.
    std::uint8_t* claim(Esi x) noexcept;

    bool covered(Esi x) const noexcept { return contains(x) && covered_.test(slot(x)); }
    void set_covered(Esi x) noexcept { covered_.set(slot(x)); }
    void set_dirty(Esi x) noexcept { dirty_.set(slot(x)); }
    void clear_dirty(Esi x) noexcept { dirty_.clear(slot(x)); }
    // The lowest dirty ESI in [from, highest], or no_esi.
    Esi next_dirty(Esi from) const noexcept;

    std::uint32_t symbol_size() const noexcept { return symbol_size_; }
    std::uint32_t window_symbols() const noexcept { return window_; }
    std::uint64_t storage_bytes() const noexcept { return store_.size(); }

private:
    std::uint32_t slot(Esi x) const noexcept;
    void release(std::uint32_t s) noexcept;

    std::uint32_t window_ = 0;
    std::uint32_t symbol_size_ = 0;
    std::vector<std::uint8_t> store_;
    std::vector<Esi> slot_esi_;  // the ESI a slot holds, or no_esi
    SlotBitmap covered_;         // the symbol belongs to a delivered frame
    SlotBitmap dirty_;           // a frame start to examine
    Esi highest_ = no_esi;
    Esi floor_ = 0;
    Esi base_ = 0;  // low rounded down to a multiple of W
};

}  // namespace mirantel::linkcoding
