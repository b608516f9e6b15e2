/*
 * Turns a seed, or a raw state of four words, into a reproducible stream of 32-bit numbers. Both
 * ways of building end in certify_and_warm_up; each next() then advances the state once and
 * scrambles it into the output. Equal states give equal streams, so changing the arithmetic or the
 * step counts changes the numbers.
 */
#include "linkcoding/tinymt32.h"

namespace mirantel::linkcoding {

namespace {
constexpr int min_loop = 8;
constexpr int pre_loop = 8;
// advance() ignores the top bit of s_[0], so the zero check does too: 0x80000000, 0, 0, 0 counts
// as all zero.
constexpr std::uint32_t mask = 0x7FFFFFFFu;
}  // namespace

TinyMt32::TinyMt32(std::uint32_t seed) noexcept {
    s_[0] = seed;
    s_[1] = mat1;
    s_[2] = mat2;
    s_[3] = tmat;
    for (std::uint32_t i = 1; i < min_loop; ++i) {
        const std::uint32_t prev = s_[(i - 1) & 3];
        s_[i & 3] ^= i + 1812433253u * (prev ^ (prev >> 30));
    }
    certify_and_warm_up();
}

TinyMt32 TinyMt32::from_state(const std::uint32_t state[4]) noexcept {
    TinyMt32 g;
    for (int i = 0; i < 4; ++i) g.s_[i] = state[i];
    g.certify_and_warm_up();
    return g;
}

void TinyMt32::certify_and_warm_up() noexcept {
    // An all-zero state would only ever produce zeros: replace it by "TINY".
    if ((s_[0] & mask) == 0 && s_[1] == 0 && s_[2] == 0 && s_[3] == 0) {
        s_[0] = 'T';
        s_[1] = 'I';
        s_[2] = 'N';
        s_[3] = 'Y';
    }
    for (int i = 0; i < pre_loop; ++i) advance();
}

void TinyMt32::advance() noexcept {
    std::uint32_t y = s_[3];
    std::uint32_t x = (s_[0] & mask) ^ s_[1] ^ s_[2];
    x ^= x << 1;
    y ^= (y >> 1) ^ x;
    s_[0] = s_[1];
    s_[1] = s_[2];
    s_[2] = x ^ (y << 10);
    s_[3] = y;
    // Must come last: it tests the updated y and alters the words already moved into place.
    if (y & 1) {
        s_[1] ^= mat1;
        s_[2] ^= mat2;
    }
}

std::uint32_t TinyMt32::next() noexcept {
    advance();
    std::uint32_t t1 = s_[0] + (s_[2] >> 8);
    std::uint32_t t0 = s_[3] ^ t1;
    if (t1 & 1) t0 ^= tmat;
    return t0;
}

}  // namespace mirantel::linkcoding
