/*
 * Solves for lost symbols by incremental Gauss-Jordan elimination over rows keyed by pivot. A new
 * equation goes through reduce, which strips existing pivots and normalises it, and then place,
 * which stores it and clears its pivot from earlier rows. substitute_known feeds a known symbol
 * in, and may hand back a row that must take the same path again. bytes_ follows the changes in
 * row length, since the memory limit counts it.
 */
#include "linkcoding/equations.h"

#include <algorithm>

#include "linkcoding/gf256.h"
#include "linkcoding/gf_region.h"

namespace mirantel::linkcoding {

void EquationSystem::clear() noexcept {
    rows_.clear();
    bytes_ = 0;
}

// a -= c * b (coefficients and payload), widening a to the right when b reaches further.
// b's span must start at or after a's first column.
void EquationSystem::subtract(Equation& a, std::uint8_t c, const Equation& b) const {
    if (b.last() > a.last()) a.coefs.resize(static_cast<std::size_t>(b.last() - a.first + 1), 0);
    gf::mul_add_region(a.coefs.data() + (b.first - a.first), b.coefs.data(), c, b.coefs.size());
    gf::mul_add_region(a.payload.data(), b.payload.data(), c, symbol_size_);
}

void EquationSystem::trim(Equation& e) noexcept {
    while (!e.coefs.empty() && e.coefs.back() == 0) e.coefs.pop_back();
}

std::uint32_t EquationSystem::count_nonzero(const Equation& e) noexcept {
    return static_cast<std::uint32_t>(gf::count_nonzero(e.coefs.data(), e.coefs.size()));
}

Reduction EquationSystem::reduce(Equation& e) const {
    // Pivots are eliminated in increasing order; subtracting a row never touches another row's
    // pivot column, so each pivot needs one visit even when e widens.
    for (auto it = rows_.lower_bound(e.first); it != rows_.end() && it->first <= e.last(); ++it) {
        const std::uint8_t c = e.at(it->first);
        if (c != 0) subtract(e, c, it->second);
    }
    trim(e);
    if (e.coefs.empty()) {
        // No unknowns remain, so the equation says 0 = payload.
        return gf::is_zero_region(e.payload.data(), symbol_size_) ? Reduction::redundant : Reduction::contradiction;
    }
    const auto lead = std::find_if(e.coefs.begin(), e.coefs.end(), [](std::uint8_t v) { return v != 0; });
    const auto shift = lead - e.coefs.begin();
    e.coefs.erase(e.coefs.begin(), lead);
    e.first += shift;
    // For example, coefficients {0, 0, 3, 0, 6} have become {3, 0, 6} with first raised by 2, and
    // scaling by the inverse of 3 makes them {1, 0, 2}.
    const std::uint8_t inv = gf::inverse(e.coefs[0]);
    if (inv != 1) {
        gf::scale_region(e.coefs.data(), inv, e.coefs.size());
        gf::scale_region(e.payload.data(), inv, symbol_size_);
    }
    e.nonzero = count_nonzero(e);
    return Reduction::row;
}

std::uint64_t EquationSystem::placement_bytes(const Equation& e) const noexcept {
    std::uint64_t need = row_bytes(e.coefs.size());
    for (auto it = rows_.begin(); it != rows_.end() && it->first < e.first; ++it) {
        const Equation& r = it->second;
        // A row over 10 to 14 that holds pivot 12 of an e reaching 17 grows by 3 bytes. Shrinking
        // by trim is not credited.
        if (r.at(e.first) != 0 && e.last() > r.last()) need += static_cast<std::uint64_t>(e.last() - r.last());
    }
    return need;
}

void EquationSystem::place(Equation&& e) {
    const Esi pivot = e.first;
    // e was reduced, so its pivot is not yet a key; replacing a row here would count its bytes
    // twice.
    auto [placed, inserted] = rows_.insert_or_assign(pivot, std::move(e));
    (void)inserted;
    const Equation& row = placed->second;
    bytes_ += row_bytes(row.coefs.size());
    // Rows after placed start beyond this pivot and cannot hold it.
    for (auto it = rows_.begin(); it != placed; ++it) {
        Equation& r = it->second;
        const std::uint8_t c = r.at(pivot);
        if (c == 0) continue;
        const std::size_t before = r.coefs.size();
        subtract(r, c, row);
        trim(r);
        bytes_ = bytes_ + r.coefs.size() - before;
        r.nonzero = count_nonzero(r);
    }
}

bool EquationSystem::substitute_known(Esi x, const std::uint8_t* value, Equation& out) {
    if (auto it = rows_.find(x); it != rows_.end()) {
        out = std::move(it->second);
        bytes_ -= row_bytes(out.coefs.size());
        rows_.erase(it);
        // Clearing it leaves a leading zero that reduce strips; as it was 1, value is subtracted
        // without scaling.
        out.coefs[0] = 0;  // the pivot coefficient is 1
        gf::xor_region(out.payload.data(), value, symbol_size_);
        return true;
    }
    // Only rows that start below x can hold it; they are in RREF, so none has x as a pivot.
    for (auto it = rows_.begin(); it != rows_.end() && it->first < x; ++it) {
        Equation& r = it->second;
        const std::uint8_t c = r.at(x);
        if (c == 0) continue;
        gf::mul_add_region(r.payload.data(), value, c, symbol_size_);
        r.coefs[static_cast<std::size_t>(x - r.first)] = 0;
        const std::size_t before = r.coefs.size();
        trim(r);
        bytes_ -= before - r.coefs.size();
        // x was not the pivot, so the pivot's 1 remains and the row cannot become empty.
        --r.nonzero;
    }
    return false;
}

// A row goes by its pivot alone, even when its span reaches past y.
void EquationSystem::drop_through(Esi y) noexcept {
    auto end = rows_.upper_bound(y);
    for (auto it = rows_.begin(); it != end; ++it) bytes_ -= row_bytes(it->second.coefs.size());
    rows_.erase(rows_.begin(), end);
}

}  // namespace mirantel::linkcoding
