/*
 * Stores the symbols of a sliding range of ESIs in a ring of window_ slots, with covered and dirty
 * bits per slot. The range runs from low() to highest_, and base_ is recomputed whenever either
 * end moves so that slot can avoid a division. Moving an end releases nothing: free_through starts
 * at the current low(), so ESIs about to leave must be freed before set_highest or raise_floor
 * passes them.
 */
#include "linkcoding/symbol_window.h"

#include <algorithm>

namespace mirantel::linkcoding {

void SymbolWindow::allocate(std::uint32_t window_symbols, std::uint32_t symbol_size) {
    store_.assign(std::size_t{window_symbols} * symbol_size, 0);
    slot_esi_.assign(window_symbols, no_esi);
    covered_.allocate(window_symbols);
    dirty_.allocate(window_symbols);
    window_ = window_symbols;
    symbol_size_ = symbol_size;
    clear();
}

// The bytes in store_ stay as they are; slot_esi_ tells which ESI a slot holds.
void SymbolWindow::clear() noexcept {
    std::fill(slot_esi_.begin(), slot_esi_.end(), no_esi);
    covered_.clear_all();
    dirty_.clear_all();
    highest_ = no_esi;
    floor_ = 0;
    base_ = 0;
}

void SymbolWindow::start(Esi highest) noexcept {
    highest_ = highest;
    // The multiple of window_ at or below low(): with window 8, highest 20 and floor 0, low() is
    // 13 and base_ is 8.
    base_ = low() - low() % window_;
}

Esi SymbolWindow::low() const noexcept { return std::max(highest_ - Esi{window_} + 1, floor_); }

// Every ESI of the window has its own slot, because the window never spans more than W values.
std::uint32_t SymbolWindow::slot(Esi x) const noexcept {
    // Inside the window d stays below 2 * window_, so one subtraction replaces the modulo: with
    // base 8 and window 8, ESI 13 gets slot 5 and ESI 18 gets slot 2. Other ESIs take the modulo
    // below.
    const Esi d = x - base_;
    if (d >= 0 && d < Esi{window_}) return static_cast<std::uint32_t>(d);
    if (d >= Esi{window_} && d < 2 * Esi{window_}) return static_cast<std::uint32_t>(d - window_);
    return static_cast<std::uint32_t>(x % window_);
}

void SymbolWindow::release(std::uint32_t s) noexcept {
    slot_esi_[s] = no_esi;
    covered_.clear(s);
    dirty_.clear(s);
}

void SymbolWindow::free_through(Esi y) noexcept {
    if (highest_ == no_esi) return;
    const Esi from = low();
    const Esi to = std::min(y, highest_);
    if (to < from) return;
    // The range covers every slot, so whole fills replace the release of each one.
    if (to - from + 1 >= Esi{window_}) {
        std::fill(slot_esi_.begin(), slot_esi_.end(), no_esi);
        covered_.clear_all();
        dirty_.clear_all();
        return;
    }
    for (Esi x = from; x <= to; ++x) release(slot(x));
}

void SymbolWindow::set_highest(Esi a) noexcept {
    highest_ = a;
    base_ = low() - low() % window_;
}

void SymbolWindow::raise_floor(Esi f) noexcept {
    if (f <= floor_) return;
    floor_ = f;
    base_ = low() - low() % window_;
}

// Returns room for symbol_size_ bytes inside store_, with the old contents still there; the
// covered and dirty bits are left alone.
std::uint8_t* SymbolWindow::claim(Esi x) noexcept {
    const std::uint32_t s = slot(x);
    slot_esi_[s] = x;
    return store_.data() + std::size_t{s} * symbol_size_;
}

Esi SymbolWindow::next_dirty(Esi from) const noexcept {
    if (highest_ == no_esi) return no_esi;
    from = std::max(from, low());
    if (from > highest_) return no_esi;
    // The window [from, highest] is at most two runs of slots.
    const std::uint32_t first = slot(from);
    const std::uint32_t last = slot(highest_);
    if (first <= last) {
        const std::uint32_t s = dirty_.find_next(first, last + 1);
        return s == SlotBitmap::npos ? no_esi : from + (s - first);
    }
    std::uint32_t s = dirty_.find_next(first, window_);
    if (s != SlotBitmap::npos) return from + (s - first);
    s = dirty_.find_next(0, last + 1);
    // The wrapped run follows the window_ - first slots already searched: with window 8, from 13
    // in slot 5 and a hit in slot 2, the result is 13 + 3 + 2 = 18.
    return s == SlotBitmap::npos ? no_esi : from + (window_ - first) + s;
}

}  // namespace mirantel::linkcoding
