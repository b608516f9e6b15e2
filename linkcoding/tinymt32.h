// linkcoding/tinymt32.h -- the TinyMT32 generator of RFC 8682 (parameter set mat1 0x8f7011ee,
// mat2 0xfc78ff1f, tmat 0x3793fdff), which seeds the coding coefficients. Plain value type.
#pragma once

#include <cstdint>

namespace mirantel::linkcoding {

class TinyMt32 {
public:
    static constexpr std::uint32_t mat1 = 0x8f7011eeu;
    static constexpr std::uint32_t mat2 = 0xfc78ff1fu;
    static constexpr std::uint32_t tmat = 0x3793fdffu;

    explicit TinyMt32(std::uint32_t seed) noexcept;

    // The next 32-bit output.
    std::uint32_t next() noexcept;
    // RFC 8681's helpers: the low 8 and low 4 bits of the next output.
    std::uint32_t rand256() noexcept { return next() & 0xFFu; }
    std::uint32_t rand16() noexcept { return next() & 0xFu; }

    // Builds the generator from a raw state, then runs the same certification and warm-up as a
    // seeded one. Only for checking the all-zero fallback.
    static TinyMt32 from_state(const std::uint32_t state[4]) noexcept;
    const std::uint32_t* state() const noexcept { return s_; }

private:
    TinyMt32() = default;
    void certify_and_warm_up() noexcept;
    void advance() noexcept;

    std::uint32_t s_[4] = {};
};

}  // namespace mirantel::linkcoding
