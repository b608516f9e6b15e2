// linkcoding/gf_region_forms.h -- the three forms of the region operations, and the byte-wise
// pieces the vector forms use for their tails. Internal to the arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linkcoding/gf_region.h"

namespace mirantel::linkcoding::gf {

extern const RegionOps bytewise_region_ops;
extern const RegionOps ssse3_region_ops;
extern const RegionOps avx2_region_ops;

namespace bytewise {
void xor_region(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept;
void mul_add_region(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) noexcept;
void mul_region(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) noexcept;
void scale2_region(std::uint8_t* p, std::size_t n) noexcept;
bool is_zero_region(const std::uint8_t* p, std::size_t n) noexcept;
std::size_t count_nonzero(const std::uint8_t* p, std::size_t n) noexcept;
}  // namespace bytewise

// The multiplications where c is 0 or 1 need no table; every form treats them alike.
// Returns true when it handled the call.
bool mul_region_trivial(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) noexcept;

}  // namespace mirantel::linkcoding::gf
