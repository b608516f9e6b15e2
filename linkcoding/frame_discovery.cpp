// Frame discovery and completion: which starts to look at after symbols became known, reading
// the headers of frames that were lost, and delivering them once every symbol is known.
#include <algorithm>
#include <cstring>

#include "linkcoding/decoder.h"
#include "linkcoding/gf_region.h"
#include "linkcoding/packet.h"

namespace mirantel::linkcoding {

void Decoder::discover() {
    for (const Esi x : newly_known_) {
        if (!window_.contains(x)) continue;
        const Esi g = frames_.greatest_start_at_or_below(x);
        if (g != no_esi && window_.contains(g)) window_.set_dirty(g);
    }
    newly_known_.clear();
    // Starts are taken in window order; examining one may mark later ones.
    for (Esi at = window_.low(), s; (s = window_.next_dirty(at)) != no_esi; at = s + 1) {
        window_.clear_dirty(s);
        examine(s);
    }
}

void Decoder::examine(Esi s) {
    FrameRecord* record = frames_.find(s);
    if (record == nullptr) {
        if (!frames_.is_candidate(s)) return;
        FrameRecord guess;
        if (!read_header(s, guess.flow, guess.length)) return;
        const std::uint64_t n = frame_symbol_count(guess.length, settings_.symbol_size);
        if (n > settings_.window_symbols) {
            frames_.drop_candidate(s);
            return;
        }
        guess.symbols = static_cast<std::uint32_t>(n);
        record = &frames_.put(s, guess);
        frames_.imply_next(s);
    }
    if (record->abandoned) return;
    const std::uint32_t n = record->symbols;
    if (record->complete) {
        continue_at(s + n);
        return;
    }
    if (overlaps_covered(s, n)) {
        frames_.abandon(s);
        return;
    }
    if (!all_known(s, n)) {
        continue_at(s + n);
        return;
    }
    if (!padding_zero(s, *record)) {
        frames_.abandon(s);
        return;
    }
    deliver_rebuilt(s, *record);
    continue_at(s + n);
}

// The chain goes on after s: a frame begins where the previous one ends, so that start is worth
// examining even when nothing pointed at it yet (a lost frame right after a held one is found
// this way once its symbols are rebuilt).
void Decoder::continue_at(Esi s) {
    if (s < window_.low() || s > window_.highest() + 1) return;
    if (frames_.find(s) == nullptr) {
        if (window_.covered(s)) return;
        frames_.anchor(s);
    }
    if (window_.contains(s)) window_.set_dirty(s);
}

// Copies block bytes [from, from + length) of the frame starting at s out of its symbols.
void Decoder::copy_block(Esi s, std::size_t from, std::size_t length, std::uint8_t* out) const noexcept {
    const std::size_t e = settings_.symbol_size;
    while (length > 0) {
        const Esi x = s + static_cast<Esi>(from / e);
        const std::size_t offset = from % e;
        const std::size_t n = std::min(length, e - offset);
        std::memcpy(out, window_.symbol(x) + offset, n);
        out += n;
        from += n;
        length -= n;
    }
}

bool Decoder::read_header(Esi s, std::uint8_t& flow, std::uint16_t& length) const noexcept {
    const std::uint32_t e = settings_.symbol_size;
    const std::uint32_t header_symbols = (adu_prefix_len + e - 1) / e;
    if (!all_known(s, header_symbols)) return false;
    std::uint8_t prefix[adu_prefix_len];
    copy_block(s, 0, adu_prefix_len, prefix);
    flow = prefix[0];
    length = get_u16(prefix + 1);
    return true;
}

bool Decoder::all_known(Esi s, std::uint32_t n) const noexcept {
    for (std::uint32_t k = 0; k < n; ++k) {
        if (!window_.known(s + k)) return false;
    }
    return true;
}

bool Decoder::overlaps_covered(Esi s, std::uint32_t n) const noexcept {
    for (std::uint32_t k = 0; k < n; ++k) {
        if (window_.covered(s + k)) return true;
    }
    return false;
}

bool Decoder::padding_zero(Esi s, const FrameRecord& r) const noexcept {
    const std::size_t e = settings_.symbol_size;
    std::size_t from = adu_prefix_len + r.length;
    const std::size_t end = std::size_t{r.symbols} * e;
    while (from < end) {
        const Esi x = s + static_cast<Esi>(from / e);
        const std::size_t offset = from % e;
        const std::size_t n = std::min(end - from, e - offset);
        if (!gf::is_zero_region(window_.symbol(x) + offset, n)) return false;
        from += n;
    }
    return true;
}

void Decoder::deliver_rebuilt(Esi s, FrameRecord& r) {
    std::uint8_t* out = decoded_.append(static_cast<std::uint32_t>(s), r.flow, true, r.length);
    copy_block(s, adu_prefix_len, r.length, out);
    r.complete = true;
    frames_.remove_guessed_in(s + 1, s + r.symbols);
    frames_.remove_candidates_in(s + 1, s + r.symbols);
    for (std::uint32_t k = 0; k < r.symbols; ++k) window_.set_covered(s + k);
}

}  // namespace mirantel::linkcoding
