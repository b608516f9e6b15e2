// linkcoding/equations.h -- the decoder's equations over unknown source symbols, kept in reduced
// row echelon form over GF(2^8) (GF(2) coefficients are the subfield {0, 1}, so one set of
// operations serves both fields). One thread only.
//
// Invariants between calls: every row's first coefficient (its pivot) is 1 and its last is
// non-zero; no row has a non-zero coefficient in another row's pivot column; no row has a
// coefficient for a symbol the caller knows.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "linkcoding/symbol_window.h"

namespace mirantel::linkcoding {

// A linear equation: sum of coefs[j] * symbol(first + j) = payload.
struct Equation {
    Esi first = 0;
    std::vector<std::uint8_t> coefs;
    std::vector<std::uint8_t> payload;  // E bytes
    std::uint32_t nonzero = 0;          // cached count of non-zero coefficients

    Esi last() const noexcept { return first + static_cast<Esi>(coefs.size()) - 1; }
    std::uint8_t at(Esi x) const noexcept {
        return x >= first && x <= last() ? coefs[static_cast<std::size_t>(x - first)] : 0;
    }
};

enum class Reduction : std::uint8_t { row, redundant, contradiction };

class EquationSystem {
public:
    // Bytes a row of `span` coefficients costs, payload included.
    std::uint64_t row_bytes(std::size_t span) const noexcept { return span + symbol_size_; }

    void configure(std::uint32_t symbol_size) noexcept { symbol_size_ = symbol_size; }
    void clear() noexcept;
    bool empty() const noexcept { return rows_.empty(); }
    std::size_t size() const noexcept { return rows_.size(); }
    std::uint64_t bytes() const noexcept { return bytes_; }
    Esi lowest_pivot() const noexcept { return rows_.begin()->first; }
    bool has_pivot(Esi x) const noexcept { return rows_.count(x) != 0; }

    // Eliminates the existing pivots from `e`, trims zeros at both ends and scales it so that its
    // first coefficient is 1. `e` is a row unless it reduced to nothing: redundant when its
    // payload is zero, else a contradiction.
    Reduction reduce(Equation& e) const;
    // Bytes that placing the reduced `e` adds: the row itself and the widening of earlier rows.
    std::uint64_t placement_bytes(const Equation& e) const noexcept;
    // Inserts the reduced `e` and clears its pivot column from the earlier rows.
    void place(Equation&& e);

    // Symbol x became known. When x is a pivot, its row is removed and returned in `out` with x
    // substituted (it then needs reduce and place again, or is dropped) and true is returned;
    // otherwise x is substituted into every row that has it and false is returned.
    bool substitute_known(Esi x, const std::uint8_t* value, Equation& out);

    // Removes every row whose only non-zero coefficient is its pivot; each gives a symbol.
    template <class F>
    void take_singletons(F&& solved) {
        for (auto it = rows_.begin(); it != rows_.end();) {
            if (it->second.nonzero != 1) {
                ++it;
                continue;
            }
            Equation e = std::move(it->second);
            bytes_ -= row_bytes(e.coefs.size());
            it = rows_.erase(it);
            solved(e.first, e.payload.data());
        }
    }

    // Drops every row with pivot <= y.
    void drop_through(Esi y) noexcept;

    template <class F>
    void for_each(F&& f) const {
        for (const auto& [pivot, row] : rows_) f(row);
    }

private:
    void subtract(Equation& a, std::uint8_t c, const Equation& b) const;
    static void trim(Equation& e) noexcept;
    static std::uint32_t count_nonzero(const Equation& e) noexcept;

    std::uint32_t symbol_size_ = 0;
    std::map<Esi, Equation> rows_;  // by pivot
    std::uint64_t bytes_ = 0;       // equation_bytes
};

}  // namespace mirantel::linkcoding
