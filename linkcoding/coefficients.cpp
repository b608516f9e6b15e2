/*
 * Turns a repair key into a row of coefficients, drawn from a generator seeded with that key
 * alone. Both entry points test their arguments before anything is written and then share one fill
 * routine, so the single and the four-row form give the same rows. No state outlives a call.
 */
#include "linkcoding/coefficients.h"

#include <cstring>

#include "linkcoding/tinymt32.h"

namespace mirantel::linkcoding {

namespace {

std::uint8_t nonzero_rand256(TinyMt32& g) noexcept {
    std::uint32_t v;
    do {
        v = g.rand256();
    } while (v == 0);
    return static_cast<std::uint8_t>(v);
}

void fill(std::uint16_t key, std::uint8_t* coefs, std::size_t count, std::uint8_t dt, std::uint8_t m) noexcept {
    if (count == 0) return;
    if (m == 1 && dt == max_density_threshold) {
        std::memset(coefs, 1, count);  // the repair symbol is the XOR of the window
        return;
    }
    TinyMt32 g(key);
    for (std::size_t i = 0; i < count; ++i) {
        if (m == 1) {
            coefs[i] = g.rand16() <= dt ? 1 : 0;
        } else if (dt == max_density_threshold) {
            coefs[i] = nonzero_rand256(g);
        } else {
            // The density draw comes first, and a value is drawn only when it passes: with dt 3,
            // draws 0 to 3 out of 0 to 15 pass, about one in four. Another order or number of
            // draws would give coefficients that differ from the peer's.
            coefs[i] = g.rand16() <= dt ? nonzero_rand256(g) : 0;
        }
    }
}

bool valid(std::size_t count, bool null_output, std::uint8_t dt, std::uint8_t m) noexcept {
    return dt <= max_density_threshold && (m == 1 || m == 8) && !(null_output && count != 0);
}

}  // namespace

std::int32_t generate_coding_coefficients(std::uint16_t repair_key, std::uint8_t* coefs, std::size_t count,
                                          std::uint8_t dt, std::uint8_t m) noexcept {
    if (!valid(count, coefs == nullptr, dt, m)) return -1;
    fill(repair_key, coefs, count, dt, m);
    return 0;
}

std::int32_t generate_coding_coefficients4(std::uint16_t repair_key, std::uint8_t* const rows[4], std::size_t count,
                                           std::uint8_t dt, std::uint8_t m) noexcept {
    const bool null_output = rows == nullptr || !rows[0] || !rows[1] || !rows[2] || !rows[3];
    if (!valid(count, null_output, dt, m)) return -1;
    // The cast wraps the key: 65534 gives rows for 65534, 65535, 0 and 1.
    for (int r = 0; r < 4; ++r) fill(static_cast<std::uint16_t>(repair_key + r), rows[r], count, dt, m);
    return 0;
}

}  // namespace mirantel::linkcoding
