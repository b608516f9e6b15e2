// linkcoding/gf256.h -- the field GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1 (0x11D), generator 2.
// The tables are process-wide, built once on first use by any thread, read-only afterwards.
#pragma once

#include <cstdint>

namespace mirantel::linkcoding::gf {

inline constexpr unsigned primitive_polynomial = 0x11D;

// The 1024-byte table: exp (0..254), exp repeated (255..511), log (512..767), inverse (768..1023).
struct FieldTable {
    std::uint8_t bytes[1024];
    std::uint8_t exp(unsigned i) const noexcept { return bytes[i]; }  // i up to 510
    std::uint8_t log(std::uint8_t a) const noexcept { return bytes[512 + a]; }
    std::uint8_t inverse(std::uint8_t a) const noexcept { return bytes[768 + a]; }
};
static_assert(sizeof(FieldTable) == 1024);

// Split multiplication table: for coefficient c, low[j] = c*j and high[j] = c*(16*j), j = 0..15,
// so that c*x = low[x & 15] ^ high[x >> 4]. 256 entries of 32 bytes, aligned for vector loads.
struct alignas(32) SplitEntry {
    std::uint8_t low[16];
    std::uint8_t high[16];
};
struct SplitTable {
    SplitEntry entry[256];
};
static_assert(sizeof(SplitTable) == 8192);

const FieldTable& field_table() noexcept;
const SplitTable& split_table() noexcept;

// a*b in the field.
inline std::uint8_t mul(std::uint8_t a, std::uint8_t b) noexcept {
    if (a == 0 || b == 0) return 0;
    const FieldTable& t = field_table();
    return t.exp(static_cast<unsigned>(t.log(a)) + t.log(b));
}

// The multiplicative inverse; inverse(0) is 0.
inline std::uint8_t inverse(std::uint8_t a) noexcept { return field_table().inverse(a); }

}  // namespace mirantel::linkcoding::gf
