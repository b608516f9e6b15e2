// The 32-byte form: VPSHUFB on both 128-bit lanes evaluates thirty-two products against the
// split table; a final 16-byte block is done with the 128-bit forms of the same instructions.
#include <immintrin.h>

#include "linkcoding/gf256.h"
#include "linkcoding/gf_region_forms.h"

// Lets the compiler emit AVX2 instructions in the marked functions even when the rest of the build
// targets a plainer processor. Every helper using 256-bit values needs it too, or it could not be
// inlined into its callers. Run these functions only after form_supported has accepted the form.
#define MIRANTEL_AVX2 __attribute__((target("avx2")))

namespace mirantel::linkcoding::gf {

namespace avx2 {
namespace {

constexpr std::size_t block = 32;
constexpr std::size_t half = 16;
// Also sizes the arrays in lincomb_region that collect the sources of one pass.
constexpr std::size_t group = 16;        // sources per pass of the linear combinations
constexpr std::size_t xor_tile = 128;    // bytes of dst kept in registers by xor_regions

// Unaligned loads and stores are used for regions, so callers owe no alignment.
MIRANTEL_AVX2 inline __m256i load(const std::uint8_t* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
MIRANTEL_AVX2 inline void store(std::uint8_t* p, __m256i v) noexcept {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
MIRANTEL_AVX2 inline __m128i load_half(const std::uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
MIRANTEL_AVX2 inline void store_half(std::uint8_t* p, __m128i v) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
// An aligned load, which faults on a misaligned address. It suits SplitEntry only: the entry is
// aligned to 32, putting low at offset 0 and high at offset 16.
MIRANTEL_AVX2 inline __m128i table_half(const std::uint8_t* t) noexcept {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(t));
}
// The byte shuffle looks up within each 128-bit lane separately, so both lanes need their own copy
// of the 16 products.
MIRANTEL_AVX2 inline __m256i table_full(const std::uint8_t* t) noexcept {
    return _mm256_broadcastsi128_si256(table_half(t));
}

// c*x for 32 bytes, given the nibbles of x.
MIRANTEL_AVX2 inline __m256i mul_nibbles(const SplitEntry& e, __m256i lo, __m256i hi) noexcept {
    // Each index byte must be 0 to 15, since the shuffle returns 0 wherever an index has its top
    // bit set.
    return _mm256_xor_si256(_mm256_shuffle_epi8(table_full(e.low), lo), _mm256_shuffle_epi8(table_full(e.high), hi));
}
MIRANTEL_AVX2 inline __m128i mul_nibbles_half(const SplitEntry& e, __m128i lo, __m128i hi) noexcept {
    return _mm_xor_si128(_mm_shuffle_epi8(table_half(e.low), lo), _mm_shuffle_epi8(table_half(e.high), hi));
}

MIRANTEL_AVX2 inline __m256i mul(__m256i x, const SplitEntry& e) noexcept {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    // The shift works on 64-bit units and drags bits in from the neighbouring byte, so the high
    // nibble is masked after shifting. A byte 0xA7 gives lo = 7 and hi = 10, and the product is
    // low[7] ^ high[10].
    return mul_nibbles(e, _mm256_and_si256(x, mask), _mm256_and_si256(_mm256_srli_epi64(x, 4), mask));
}
MIRANTEL_AVX2 inline __m128i mul_half(__m128i x, const SplitEntry& e) noexcept {
    const __m128i mask = _mm_set1_epi8(0x0F);
    return mul_nibbles_half(e, _mm_and_si128(x, mask), _mm_and_si128(_mm_srli_epi64(x, 4), mask));
}

// Works in ever smaller steps: 128 bytes, 32 bytes, at most one 16-byte step, then up to 15 single
// bytes. For n = 183 that is 128 + 32 + 16 + 7. The other operations here end in the same 16-byte
// and byte-wise steps.
MIRANTEL_AVX2 void xor_region(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 * block <= n; i += 4 * block) {
        for (std::size_t b = 0; b < 4 * block; b += block) {
            store(dst + i + b, _mm256_xor_si256(load(dst + i + b), load(src + i + b)));
        }
    }
    for (; i + block <= n; i += block) store(dst + i, _mm256_xor_si256(load(dst + i), load(src + i)));
    if (i + half <= n) {
        store_half(dst + i, _mm_xor_si128(load_half(dst + i), load_half(src + i)));
        i += half;
    }
    if (i < n) bytewise::xor_region(dst + i, src + i, n - i);
}

MIRANTEL_AVX2 void xor_regions(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t k,
                               std::size_t n) noexcept {
    if (k == 1) {
        xor_region(dst, srcs[0], n);
        return;
    }
    // Each pass folds up to 16 sources into dst and stores it, so the next pass builds on the
    // result: k = 20 takes sources 0 to 15, then 16 to 19. With k = 0 dst stays as it was.
    for (std::size_t first = 0; first < k; first += group) {
        const std::size_t last = first + group < k ? first + group : k;
        std::size_t i = 0;
        for (; i + xor_tile <= n; i += xor_tile) {
            // Four registers hold one 128-byte tile of dst while all sources of the pass are
            // folded in, so dst is loaded and stored once per tile instead of once per source. The
            // offsets below assume xor_tile is four blocks.
            __m256i a0 = load(dst + i), a1 = load(dst + i + 32), a2 = load(dst + i + 64), a3 = load(dst + i + 96);
            for (std::size_t j = first; j < last; ++j) {
                const std::uint8_t* s = srcs[j] + i;
                a0 = _mm256_xor_si256(a0, load(s));
                a1 = _mm256_xor_si256(a1, load(s + 32));
                a2 = _mm256_xor_si256(a2, load(s + 64));
                a3 = _mm256_xor_si256(a3, load(s + 96));
            }
            store(dst + i, a0);
            store(dst + i + 32, a1);
            store(dst + i + 64, a2);
            store(dst + i + 96, a3);
        }
        for (; i + block <= n; i += block) {
            __m256i acc = load(dst + i);
            for (std::size_t j = first; j < last; ++j) acc = _mm256_xor_si256(acc, load(srcs[j] + i));
            store(dst + i, acc);
        }
        if (i + half <= n) {
            __m128i acc = load_half(dst + i);
            for (std::size_t j = first; j < last; ++j) acc = _mm_xor_si128(acc, load_half(srcs[j] + i));
            store_half(dst + i, acc);
            i += half;
        }
        if (i < n) {
            for (std::size_t j = first; j < last; ++j) bytewise::xor_region(dst + i, srcs[j] + i, n - i);
        }
    }
}

MIRANTEL_AVX2 void mul_add_region(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c,
                                  std::size_t n) noexcept {
    if (c == 0) return;
    if (c == 1) {
        xor_region(dst, src, n);
        return;
    }
    const SplitEntry& e = split_table().entry[c];
    // Both tables are loaded once ahead of the two-block loop; the shorter steps fetch them again
    // through the entry.
    const __m256i tl = table_full(e.low), th = table_full(e.high), mask = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 2 * block <= n; i += 2 * block) {
        const __m256i x0 = load(src + i), x1 = load(src + i + block);
        const __m256i p0 = _mm256_xor_si256(_mm256_shuffle_epi8(tl, _mm256_and_si256(x0, mask)),
                                            _mm256_shuffle_epi8(th, _mm256_and_si256(_mm256_srli_epi64(x0, 4), mask)));
        const __m256i p1 = _mm256_xor_si256(_mm256_shuffle_epi8(tl, _mm256_and_si256(x1, mask)),
                                            _mm256_shuffle_epi8(th, _mm256_and_si256(_mm256_srli_epi64(x1, 4), mask)));
        store(dst + i, _mm256_xor_si256(load(dst + i), p0));
        store(dst + i + block, _mm256_xor_si256(load(dst + i + block), p1));
    }
    for (; i + block <= n; i += block) store(dst + i, _mm256_xor_si256(load(dst + i), mul(load(src + i), e)));
    if (i + half <= n) {
        store_half(dst + i, _mm_xor_si128(load_half(dst + i), mul_half(load_half(src + i), e)));
        i += half;
    }
    // The byte-wise tail takes the coefficient itself and multiplies by logarithms, which gives
    // the same products as the split table.
    if (i < n) bytewise::mul_add_region(dst + i, src + i, c, n - i);
}

// Every step loads its source bytes before storing at the same offset, so dst may equal src. A
// partial overlap could read bytes that were already multiplied.
MIRANTEL_AVX2 void mul_region(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) noexcept {
    if (mul_region_trivial(dst, src, c, n)) return;
    const SplitEntry& e = split_table().entry[c];
    std::size_t i = 0;
    for (; i + block <= n; i += block) store(dst + i, mul(load(src + i), e));
    if (i + half <= n) {
        store_half(dst + i, mul_half(load_half(src + i), e));
        i += half;
    }
    if (i < n) bytewise::mul_region(dst + i, src + i, c, n - i);
}

MIRANTEL_AVX2 void scale_region(std::uint8_t* p, std::uint8_t c, std::size_t n) noexcept {
    // Coefficients 0 and 1 also go this way and end in mul_region_trivial.
    if (c != 2) {
        mul_region(p, p, c, n);
        return;
    }
    // Shift form: b << 1, reduced by 0x1D where the top bit was set.
    const __m256i poly = _mm256_set1_epi8(0x1D);
    std::size_t i = 0;
    for (; i + block <= n; i += block) {
        const __m256i x = load(p + i);
        // Compared as signed bytes, 0 > x holds exactly where the top bit is set, giving 0xFF
        // there and 0 elsewhere.
        const __m256i top = _mm256_cmpgt_epi8(_mm256_setzero_si256(), x);
        // Adding x to itself doubles each byte without carrying into the next one. 0x40 becomes
        // 0x80 with no reduction; 0x80 becomes 0 and then 0x1D.
        store(p + i, _mm256_xor_si256(_mm256_add_epi8(x, x), _mm256_and_si256(top, poly)));
    }
    if (i + half <= n) {
        const __m128i x = load_half(p + i);
        const __m128i top = _mm_cmpgt_epi8(_mm_setzero_si128(), x);
        // The cast takes the lower half of poly, which holds the same byte throughout.
        store_half(p + i, _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(top, _mm256_castsi256_si128(poly))));
        i += half;
    }
    if (i < n) bytewise::scale2_region(p + i, n - i);
}

// Drops zero coefficients before touching the data, then applies up to 16 remaining sources per
// pass. Coefficients {0, 3, 0, 1} leave two sources, one multiplied and one merely XORed.
MIRANTEL_AVX2 void lincomb_region(std::uint8_t* dst, const std::uint8_t* const* srcs, const std::uint8_t* coefs,
                                  std::size_t k, std::size_t n) noexcept {
    if (k == 1) {
        mul_add_region(dst, srcs[0], coefs[0], n);
        return;
    }
    const SplitTable& split = split_table();
    const std::uint8_t* used_src[group];
    std::uint8_t used_coef[group];
    std::size_t j = 0;
    while (j < k) {
        std::size_t used = 0;
        // j is shared by all passes, so each one resumes after the last source examined. If only
        // zeros remain, used is 0 and dst is written back unchanged.
        for (; j < k && used < group; ++j) {
            if (coefs[j] == 0) continue;
            used_src[used] = srcs[j];
            used_coef[used] = coefs[j];
            ++used;
        }
        std::size_t i = 0;
        for (; i + block <= n; i += block) {
            __m256i acc = load(dst + i);
            for (std::size_t u = 0; u < used; ++u) {
                const __m256i x = load(used_src[u] + i);
                // Multiplying by 1 changes nothing, so the two table lookups are skipped.
                acc = _mm256_xor_si256(acc, used_coef[u] == 1 ? x : mul(x, split.entry[used_coef[u]]));
            }
            store(dst + i, acc);
        }
        if (i + half <= n) {
            __m128i acc = load_half(dst + i);
            for (std::size_t u = 0; u < used; ++u) {
                const __m128i x = load_half(used_src[u] + i);
                acc = _mm_xor_si128(acc, used_coef[u] == 1 ? x : mul_half(x, split.entry[used_coef[u]]));
            }
            store_half(dst + i, acc);
            i += half;
        }
        if (i < n) {
            for (std::size_t u = 0; u < used; ++u) {
                bytewise::mul_add_region(dst + i, used_src[u] + i, used_coef[u], n - i);
            }
        }
    }
}

// Computes four rows together: each source block is loaded and split into nibbles once, and all
// rows use those nibbles with their own coefficients. Results are stored only after every source
// has been folded in, so no dst may overlap a source or another dst.
MIRANTEL_AVX2 void lincomb4_region(std::uint8_t* const* dsts, const std::uint8_t* const* srcs,
                                   const std::uint8_t* const* coefs, std::size_t k, std::size_t n) noexcept {
    const SplitTable& split = split_table();
    const __m256i mask = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + block <= n; i += block) {
        __m256i acc[4];
        for (int r = 0; r < 4; ++r) acc[r] = load(dsts[r] + i);
        for (std::size_t j = 0; j < k; ++j) {
            const __m256i x = load(srcs[j] + i);
            const __m256i lo = _mm256_and_si256(x, mask);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
            for (int r = 0; r < 4; ++r) {
                const std::uint8_t c = coefs[r][j];
                // Rows are tested separately, since a source absent from one row may still count
                // in another.
                if (c == 0) continue;
                acc[r] = _mm256_xor_si256(acc[r], c == 1 ? x : mul_nibbles(split.entry[c], lo, hi));
            }
        }
        for (int r = 0; r < 4; ++r) store(dsts[r] + i, acc[r]);
    }
    if (i + half <= n) {
        const __m128i mask_half = _mm256_castsi256_si128(mask);
        __m128i acc[4];
        for (int r = 0; r < 4; ++r) acc[r] = load_half(dsts[r] + i);
        for (std::size_t j = 0; j < k; ++j) {
            const __m128i x = load_half(srcs[j] + i);
            const __m128i lo = _mm_and_si128(x, mask_half);
            const __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask_half);
            for (int r = 0; r < 4; ++r) {
                const std::uint8_t c = coefs[r][j];
                if (c == 0) continue;
                acc[r] = _mm_xor_si128(acc[r], c == 1 ? x : mul_nibbles_half(split.entry[c], lo, hi));
            }
        }
        for (int r = 0; r < 4; ++r) store_half(dsts[r] + i, acc[r]);
        i += half;
    }
    // Fewer than 16 bytes remain here. They are done row by row, with mul_add_region handling
    // coefficients 0 and 1.
    if (i == n) return;
    for (int r = 0; r < 4; ++r) {
        for (std::size_t j = 0; j < k; ++j) bytewise::mul_add_region(dsts[r] + i, srcs[j] + i, coefs[r][j], n - i);
    }
}

MIRANTEL_AVX2 bool is_zero_region(const std::uint8_t* p, std::size_t n) noexcept {
    __m256i acc = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + block <= n; i += block) acc = _mm256_or_si256(acc, load(p + i));
    // The whole blocks are judged once after the loop, which keeps branches out of it. For n below
    // 32 acc is still zero and the decision falls to the shorter steps.
    if (!_mm256_testz_si256(acc, acc)) return false;
    if (i + half <= n) {
        const __m128i x = load_half(p + i);
        if (!_mm_testz_si128(x, x)) return false;
        i += half;
    }
    // With nothing left this returns true, which is also the answer for an empty region.
    return bytewise::is_zero_region(p + i, n - i);
}

// Counts zero bytes in the vector steps and subtracts them from the i bytes covered. For n = 40
// with 5 zeros in the first 32 bytes, that is 27 plus the byte-wise count of the last 8.
MIRANTEL_AVX2 std::size_t count_nonzero(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t zeros = 0;
    std::size_t i = 0;
    for (; i + block <= n; i += block) {
        // The comparison sets a byte to 0xFF where the input is 0, and the mask takes one bit from
        // each, so the set bits number the zero bytes.
        const int m = _mm256_movemask_epi8(_mm256_cmpeq_epi8(load(p + i), _mm256_setzero_si256()));
        zeros += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(m)));
    }
    if (i + half <= n) {
        const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(load_half(p + i), _mm_setzero_si128()));
        zeros += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(m)));
        i += half;
    }
    return (i - zeros) + bytewise::count_nonzero(p + i, n - i);
}

}  // namespace
}  // namespace avx2

// Must keep the order of the RegionOps members, as the initialiser is positional.
const RegionOps avx2_region_ops = {
    avx2::xor_region,
    avx2::xor_regions,
    avx2::mul_add_region,
    avx2::mul_region,
    avx2::scale_region,
    avx2::lincomb_region,
    avx2::lincomb4_region,
    avx2::is_zero_region,
    avx2::count_nonzero,
};

}  // namespace mirantel::linkcoding::gf
