/*
 * Holds the portable byte-wise operations and picks the form that the plain functions use. The
 * processor probe feeds form_supported, active_form takes the widest supported form, and
 * active_ops keeps the resulting table for later calls. The AVX2 form also calls the byte-wise
 * functions for the bytes left after its last vector step, so both must agree on every byte.
 */
#include "linkcoding/gf_region.h"

#include <cstring>

#include "linkcoding/gf256.h"
#include "linkcoding/gf_region_forms.h"
#include "platform/thread.h"

namespace mirantel::linkcoding::gf {

namespace bytewise {

void xor_region(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        // Copying through memcpy allows any alignment of dst and src.
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i) dst[i] ^= src[i];
}

void mul_add_region(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) noexcept {
    if (c == 0) return;
    if (c == 1) {
        xor_region(dst, src, n);
        return;
    }
    const FieldTable& t = field_table();
    const unsigned log_c = t.log(c);
    for (std::size_t i = 0; i < n; ++i) {
        // Zero has no logarithm, so zero bytes are skipped; they would add nothing. The largest
        // index is 254 + 254 = 508, inside the doubled exp range.
        if (src[i] != 0) dst[i] ^= t.exp(log_c + t.log(src[i]));
    }
}

void mul_region(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) noexcept {
    if (mul_region_trivial(dst, src, c, n)) return;
    const FieldTable& t = field_table();
    const unsigned log_c = t.log(c);
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] == 0 ? 0 : t.exp(log_c + t.log(src[i]));
}

void scale2_region(std::uint8_t* p, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned b = p[i];
        // For b = 0x80 the shift gives 0x100, the XOR 0x11D, and the cast keeps 0x1D.
        p[i] = static_cast<std::uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1D : 0));
    }
}

bool is_zero_region(const std::uint8_t* p, std::size_t n) noexcept {
    // Bits are gathered without an early exit, and an empty region counts as zero.
    std::uint64_t acc = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        acc |= w;
    }
    for (; i < n; ++i) acc |= p[i];
    return acc == 0;
}

std::size_t count_nonzero(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += p[i] != 0;
    return count;
}

namespace {

void xor_regions(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t k, std::size_t n) noexcept {
    for (std::size_t j = 0; j < k; ++j) xor_region(dst, srcs[j], n);
}

void scale_region(std::uint8_t* p, std::uint8_t c, std::size_t n) noexcept {
    if (c == 2) {
        scale2_region(p, n);
        return;
    }
    mul_region(p, p, c, n);
}

void lincomb_region(std::uint8_t* dst, const std::uint8_t* const* srcs, const std::uint8_t* coefs, std::size_t k,
                    std::size_t n) noexcept {
    for (std::size_t j = 0; j < k; ++j) mul_add_region(dst, srcs[j], coefs[j], n);
}

void lincomb4_region(std::uint8_t* const* dsts, const std::uint8_t* const* srcs, const std::uint8_t* const* coefs,
                     std::size_t k, std::size_t n) noexcept {
    // Rows run one after another here; the vector form shares source loads but must give the same
    // bytes.
    for (int r = 0; r < 4; ++r) lincomb_region(dsts[r], srcs, coefs[r], k, n);
}

}  // namespace
}  // namespace bytewise

// Handles the two coefficients that need no table. True means dst is finished; false means dst is
// untouched and the caller must multiply. In-place calls with c = 1 have nothing to copy.
bool mul_region_trivial(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) noexcept {
    if (c == 0) {
        if (n != 0) std::memset(dst, 0, n);
        return true;
    }
    if (c == 1) {
        if (dst != src && n != 0) std::memmove(dst, src, n);
        return true;
    }
    return false;
}

// Entries follow the member order of RegionOps. mul_add_region and mul_region have the same
// signature, so swapping them would still compile.
const RegionOps bytewise_region_ops = {
    bytewise::xor_region,     bytewise::xor_regions,     bytewise::mul_add_region,
    bytewise::mul_region,     bytewise::scale_region,    bytewise::lincomb_region,
    bytewise::lincomb4_region, bytewise::is_zero_region, bytewise::count_nonzero,
};

const CpuFeatures& cpu_features() noexcept {
    static const CpuFeatures features = {
        static_cast<std::uint8_t>(platform::cpu_has_ssse3() ? 1 : 0),
        static_cast<std::uint8_t>(platform::cpu_has_avx2() ? 1 : 0),
    };
    return features;
}

bool form_supported(RegionForm form) noexcept {
    switch (form) {
    case RegionForm::bytewise: return true;
    case RegionForm::ssse3: return cpu_features().ssse3 != 0;
    case RegionForm::avx2: return cpu_features().avx2 != 0 && cpu_features().ssse3 != 0;
    }
    return false;
}

// Does not check processor support; callers ask form_supported first. A value outside the enum
// gets the byte-wise table.
const RegionOps& region_ops(RegionForm form) noexcept {
    switch (form) {
    case RegionForm::bytewise: break;
    case RegionForm::ssse3: return ssse3_region_ops;
    case RegionForm::avx2: return avx2_region_ops;
    }
    return bytewise_region_ops;
}

RegionForm active_form() noexcept {
    static const RegionForm form = form_supported(RegionForm::avx2)    ? RegionForm::avx2
                                   : form_supported(RegionForm::ssse3) ? RegionForm::ssse3
                                                                       : RegionForm::bytewise;
    return form;
}

const RegionOps& active_ops() noexcept {
    // Bound once, so later calls do not repeat the choice.
    static const RegionOps& ops = region_ops(active_form());
    return ops;
}

}  // namespace mirantel::linkcoding::gf
