// The 16-byte form: one PSHUFB per nibble evaluates sixteen products against the split table.
#include <immintrin.h>

#include "linkcoding/gf256.h"
#include "linkcoding/gf_region_forms.h"

// Region kernels over GF(256) on 16-byte vectors, published as one function table at the end. Each
// kernel walks whole blocks with unaligned loads and stores, then passes the remaining n - i bytes
// to the bytewise routines, so lengths need not be multiples of 16. Products come from two lookups
// in the coefficient's split table entry, while coefficients 0 and 1 avoid the tables. The target
// attribute enables SSSE3 for these functions alone, so the table may be called only on a
// processor that has it.
#define MIRANTEL_SSSE3 __attribute__((target("ssse3")))

namespace mirantel::linkcoding::gf {

namespace ssse3 {
namespace {

constexpr std::size_t block = 16;
// Also the capacity of the stack arrays in lincomb_region, which is why its filling loop stops at
// this count.
constexpr std::size_t group = 16;  // sources per pass of the linear combinations

struct Tables {
    __m128i low;
    __m128i high;
};

// The aligned loads need e.low and e.high to sit on 16-byte boundaries; a misaligned entry can
// fault.
MIRANTEL_SSSE3 inline Tables tables_for(std::uint8_t c) noexcept {
    const SplitEntry& e = split_table().entry[c];
    return {_mm_load_si128(reinterpret_cast<const __m128i*>(e.low)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(e.high))};
}

MIRANTEL_SSSE3 inline __m128i load(const std::uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

MIRANTEL_SSSE3 inline void store(std::uint8_t* p, __m128i v) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Multiplication distributes over XOR, so c times a byte is c times its low nibble XOR c times its
// high nibble. For x = 0xA7 the result is low[7] ^ high[10].
MIRANTEL_SSSE3 inline __m128i mul(__m128i x, const Tables& t) noexcept {
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(x, mask);
    // There is no per-byte shift, so the 64-bit one drags bits of the neighbouring byte into each
    // upper nibble. The mask removes them; an index with bit 7 set would make the shuffle return
    // 0.
    const __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
    return _mm_xor_si128(_mm_shuffle_epi8(t.low, lo), _mm_shuffle_epi8(t.high, hi));
}

MIRANTEL_SSSE3 void xor_region(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    std::size_t i = 0;
    // Unrolled by four blocks: for n = 100 this loop covers 64 bytes, the next one 32, and the
    // bytewise tail 4.
    for (; i + 4 * block <= n; i += 4 * block) {
        for (std::size_t b = 0; b < 4 * block; b += block) {
            store(dst + i + b, _mm_xor_si128(load(dst + i + b), load(src + i + b)));
        }
    }
    for (; i + block <= n; i += block) store(dst + i, _mm_xor_si128(load(dst + i), load(src + i)));
    if (i < n) bytewise::xor_region(dst + i, src + i, n - i);
}

MIRANTEL_SSSE3 void xor_regions(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t k,
                                std::size_t n) noexcept {
    if (k == 1) {
        xor_region(dst, srcs[0], n);
        return;
    }
    // Each pass folds up to 16 sources into dst with one load and one store of dst per block. With
    // k = 40 the passes take sources 0-15, 16-31 and 32-39, each building on what the previous one
    // left in dst; k = 0 changes nothing.
    for (std::size_t first = 0; first < k; first += group) {
        const std::size_t last = first + group < k ? first + group : k;
        std::size_t i = 0;
        for (; i + block <= n; i += block) {
            __m128i acc = load(dst + i);
            for (std::size_t j = first; j < last; ++j) acc = _mm_xor_si128(acc, load(srcs[j] + i));
            store(dst + i, acc);
        }
        if (i < n) {
            for (std::size_t j = first; j < last; ++j) bytewise::xor_region(dst + i, srcs[j] + i, n - i);
        }
    }
}

MIRANTEL_SSSE3 void mul_add_region(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c,
                                   std::size_t n) noexcept {
    if (c == 0) return;
    if (c == 1) {
        xor_region(dst, src, n);
        return;
    }
    const Tables t = tables_for(c);
    std::size_t i = 0;
    for (; i + 2 * block <= n; i += 2 * block) {
        const __m128i p0 = mul(load(src + i), t);
        const __m128i p1 = mul(load(src + i + block), t);
        store(dst + i, _mm_xor_si128(load(dst + i), p0));
        store(dst + i + block, _mm_xor_si128(load(dst + i + block), p1));
    }
    for (; i + block <= n; i += block) store(dst + i, _mm_xor_si128(load(dst + i), mul(load(src + i), t)));
    if (i < n) bytewise::mul_add_region(dst + i, src + i, c, n - i);
}

// Each block is loaded before it is stored, so dst may equal src; scale_region depends on this
// when it passes p twice.
MIRANTEL_SSSE3 void mul_region(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) noexcept {
    if (mul_region_trivial(dst, src, c, n)) return;
    const Tables t = tables_for(c);
    std::size_t i = 0;
    for (; i + block <= n; i += block) store(dst + i, mul(load(src + i), t));
    if (i < n) bytewise::mul_region(dst + i, src + i, c, n - i);
}

MIRANTEL_SSSE3 void scale_region(std::uint8_t* p, std::uint8_t c, std::size_t n) noexcept {
    if (c != 2) {
        mul_region(p, p, c, n);
        return;
    }
    // Shift form: b << 1, reduced by 0x1D where the top bit was set.
    const __m128i poly = _mm_set1_epi8(0x1D);
    std::size_t i = 0;
    for (; i + block <= n; i += block) {
        const __m128i x = load(p + i);
        // The signed compare 0 > x yields 0xFF exactly for bytes with the top bit set, which
        // selects those to reduce. 0x80 doubles to 0x00 and becomes 0x1D, while 0x53 simply
        // becomes 0xA6.
        const __m128i top = _mm_cmpgt_epi8(_mm_setzero_si128(), x);
        store(p + i, _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(top, poly)));
    }
    if (i < n) bytewise::scale2_region(p + i, n - i);
}

MIRANTEL_SSSE3 void lincomb_region(std::uint8_t* dst, const std::uint8_t* const* srcs, const std::uint8_t* coefs,
                                   std::size_t k, std::size_t n) noexcept {
    if (k == 1) {
        mul_add_region(dst, srcs[0], coefs[0], n);
        return;
    }
    const std::uint8_t* used_src[group];
    std::uint8_t used_coef[group];
    std::size_t j = 0;
    while (j < k) {
        std::size_t used = 0;
        // Zero coefficients take no slot, and j carries over to the next pass. With 20 sources of
        // which 5 have coefficient 0, the other 15 fit in a single pass.
        for (; j < k && used < group; ++j) {
            if (coefs[j] == 0) continue;
            used_src[used] = srcs[j];
            used_coef[used] = coefs[j];
            ++used;
        }
        std::size_t i = 0;
        for (; i + block <= n; i += block) {
            __m128i acc = load(dst + i);
            for (std::size_t u = 0; u < used; ++u) {
                const __m128i x = load(used_src[u] + i);
                // Zeros were filtered out above, so only 1 needs a special case here. The tables
                // are fetched again for each block and source, since a whole group would not fit
                // in registers.
                acc = _mm_xor_si128(acc, used_coef[u] == 1 ? x : mul(x, tables_for(used_coef[u])));
            }
            store(dst + i, acc);
        }
        if (i < n) {
            for (std::size_t u = 0; u < used; ++u) {
                bytewise::mul_add_region(dst + i, used_src[u] + i, used_coef[u], n - i);
            }
        }
    }
}

// Adds four combinations of the same k sources to four destinations, with coefs[r][j] weighting
// source j in row r. Each source block is loaded and split into nibbles once and shared by all
// four rows. The accumulators are stored only after the last source has been read for that block.
MIRANTEL_SSSE3 void lincomb4_region(std::uint8_t* const* dsts, const std::uint8_t* const* srcs,
                                    const std::uint8_t* const* coefs, std::size_t k, std::size_t n) noexcept {
    const __m128i mask = _mm_set1_epi8(0x0F);
    const SplitTable& split = split_table();
    std::size_t i = 0;
    for (; i + block <= n; i += block) {
        __m128i acc[4];
        for (int r = 0; r < 4; ++r) acc[r] = load(dsts[r] + i);
        for (std::size_t j = 0; j < k; ++j) {
            const __m128i x = load(srcs[j] + i);
            const __m128i lo = _mm_and_si128(x, mask);
            const __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
            for (int r = 0; r < 4; ++r) {
                const std::uint8_t c = coefs[r][j];
                if (c == 0) continue;
                if (c == 1) {
                    acc[r] = _mm_xor_si128(acc[r], x);
                    continue;
                }
                const SplitEntry& e = split.entry[c];
                const __m128i pl = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(e.low)), lo);
                const __m128i ph = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(e.high)), hi);
                acc[r] = _mm_xor_si128(acc[r], _mm_xor_si128(pl, ph));
            }
        }
        for (int r = 0; r < 4; ++r) store(dsts[r] + i, acc[r]);
    }
    if (i == n) return;
    for (int r = 0; r < 4; ++r) {
        for (std::size_t j = 0; j < k; ++j) bytewise::mul_add_region(dsts[r] + i, srcs[j] + i, coefs[r][j], n - i);
    }
}

// ORs all whole blocks together without an early exit, then tests the result once. The tail is
// examined only if those blocks were all zero; for n < 16 it decides alone.
MIRANTEL_SSSE3 bool is_zero_region(const std::uint8_t* p, std::size_t n) noexcept {
    __m128i acc = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + block <= n; i += block) acc = _mm_or_si128(acc, load(p + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) != 0xFFFF) return false;
    return bytewise::is_zero_region(p + i, n - i);
}

MIRANTEL_SSSE3 std::size_t count_nonzero(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t zeros = 0;
    std::size_t i = 0;
    for (; i + block <= n; i += block) {
        const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(load(p + i), _mm_setzero_si128()));
        zeros += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(m)));
    }
    // i is the number of bytes the vector loop covered, so 32 bytes with 5 zeros contribute 27
    // before the tail is added.
    return (i - zeros) + bytewise::count_nonzero(p + i, n - i);
}

}  // namespace
}  // namespace ssse3

// The initialisers are positional and must follow the member order of RegionOps. The extern
// declaration in the included header gives this const object external linkage.
const RegionOps ssse3_region_ops = {
    ssse3::xor_region,
    ssse3::xor_regions,
    ssse3::mul_add_region,
    ssse3::mul_region,
    ssse3::scale_region,
    ssse3::lincomb_region,
    ssse3::lincomb4_region,
    ssse3::is_zero_region,
    ssse3::count_nonzero,
};

}  // namespace mirantel::linkcoding::gf
