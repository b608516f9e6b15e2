// linkcoding/gf_region.h -- bulk GF(2^8) operations on byte regions (symbols).
//
// Every operation exists in three forms that give bit-identical results: byte-wise, 16-byte
// (SSSE3) and 32-byte (AVX2). The plain functions dispatch to the best form this processor
// supports, chosen once; tests and benchmarks can pick a form through region_ops().
// Regions of one call have the same length n; dst and src must not overlap unless a function
// says otherwise. No function allocates or keeps state. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirantel::linkcoding::gf {

enum class RegionForm : std::uint8_t { bytewise, ssse3, avx2 };

struct RegionOps {
    // dst ^= src.
    void (*xor_region)(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept;
    // dst ^= srcs[0] ^ ... ^ srcs[k-1].
    void (*xor_regions)(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t k, std::size_t n) noexcept;
    // dst ^= c*src.
    void (*mul_add_region)(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) noexcept;
    // dst = c*src; dst may equal src.
    void (*mul_region)(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) noexcept;
    // p = c*p.
    void (*scale_region)(std::uint8_t* p, std::uint8_t c, std::size_t n) noexcept;
    // dst ^= sum of coefs[j]*srcs[j], j < k.
    void (*lincomb_region)(std::uint8_t* dst, const std::uint8_t* const* srcs, const std::uint8_t* coefs,
                           std::size_t k, std::size_t n) noexcept;
    // dsts[r] ^= sum of coefs[r][j]*srcs[j] for the four rows r, sharing each source load.
    void (*lincomb4_region)(std::uint8_t* const* dsts, const std::uint8_t* const* srcs,
                            const std::uint8_t* const* coefs, std::size_t k, std::size_t n) noexcept;
    // True when every byte is 0.
    bool (*is_zero_region)(const std::uint8_t* p, std::size_t n) noexcept;
    // Number of non-zero bytes.
    std::size_t (*count_nonzero)(const std::uint8_t* p, std::size_t n) noexcept;
};

// Processor features, probed once (byte 0: SSSE3, byte 1: AVX2 with operating-system support).
struct CpuFeatures {
    std::uint8_t ssse3;
    std::uint8_t avx2;
};
const CpuFeatures& cpu_features() noexcept;

// Whether this processor can run `form` (byte-wise always can).
bool form_supported(RegionForm form) noexcept;

// The operations of one form. Calling a form this processor does not support is undefined.
const RegionOps& region_ops(RegionForm form) noexcept;

// The form the plain functions below use.
RegionForm active_form() noexcept;
const RegionOps& active_ops() noexcept;

inline void xor_region(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    active_ops().xor_region(dst, src, n);
}
inline void xor_regions(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t k, std::size_t n) noexcept {
    active_ops().xor_regions(dst, srcs, k, n);
}
inline void mul_add_region(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) noexcept {
    active_ops().mul_add_region(dst, src, c, n);
}
inline void mul_region(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) noexcept {
    active_ops().mul_region(dst, src, c, n);
}
inline void scale_region(std::uint8_t* p, std::uint8_t c, std::size_t n) noexcept {
    active_ops().scale_region(p, c, n);
}
inline void lincomb_region(std::uint8_t* dst, const std::uint8_t* const* srcs, const std::uint8_t* coefs,
                           std::size_t k, std::size_t n) noexcept {
    active_ops().lincomb_region(dst, srcs, coefs, k, n);
}
inline void lincomb4_region(std::uint8_t* const* dsts, const std::uint8_t* const* srcs,
                            const std::uint8_t* const* coefs, std::size_t k, std::size_t n) noexcept {
    active_ops().lincomb4_region(dsts, srcs, coefs, k, n);
}
inline bool is_zero_region(const std::uint8_t* p, std::size_t n) noexcept { return active_ops().is_zero_region(p, n); }
inline std::size_t count_nonzero(const std::uint8_t* p, std::size_t n) noexcept {
    return active_ops().count_nonzero(p, n);
}

}  // namespace mirantel::linkcoding::gf
