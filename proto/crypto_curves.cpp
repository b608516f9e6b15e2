// proto/crypto_curves.cpp -- X25519 (RFC 7748) and Ed25519 (RFC 8032) with the key checks the
// protocol applies to every received public key.
#include "proto/crypto.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace mirantel::crypto {

static_assert(key_len == crypto_scalarmult_curve25519_BYTES);
static_assert(key_len == crypto_scalarmult_curve25519_SCALARBYTES);
static_assert(key_len == crypto_sign_PUBLICKEYBYTES);
static_assert(key_len == crypto_sign_SEEDBYTES);
static_assert(ed25519_signature_len == crypto_sign_BYTES);

namespace {

using Encoding = std::array<std::uint8_t, 32>;

// p = 2^255 - 19, little-endian, and its neighbours.
constexpr Encoding enc_p_minus_1 = {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr Encoding enc_p = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr Encoding enc_p_plus_1 = {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr Encoding enc_zero = {};
constexpr Encoding enc_one = {0x01};

// The Montgomery u-coordinates that X25519 maps to zero for every clamped scalar: 0, 1, p - 1,
// p, p + 1 and the two points of order 8.
constexpr std::array<Encoding, 7> x25519_small_order = {{
    enc_zero,
    enc_one,
    enc_p_minus_1,
    enc_p,
    enc_p_plus_1,
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
}};

// The Edwards y-coordinates (below p) of the eight points of small order: 1 (the neutral
// point), p - 1 (order 2), 0 (the two points of order 4) and the two of the four points of
// order 8. Each belongs to two encodings, one per sign bit of x.
constexpr std::array<Encoding, 5> ed25519_small_order_y = {{
    enc_one,
    enc_p_minus_1,
    enc_zero,
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
}};

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr Encoding group_order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// a < b for 32-byte little-endian numbers (public values: no need for constant time).
bool less_le(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    for (std::size_t i = 32; i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

Encoding without_top_bit(Bytes key) noexcept {
    Encoding e;
    std::copy_n(key.data(), e.size(), e.begin());
    e[31] &= 0x7f;
    return e;
}

bool in_table(const Encoding& e, const auto& table) noexcept {
    return std::find(table.begin(), table.end(), e) != table.end();
}

}  // namespace

// ---- X25519 ------------------------------------------------------------------------------------

Key32 x25519_public_key(const SecretKey& private_key) noexcept {
    Key32 pub{};
    // Fails only for an all-zero result, which a clamped scalar cannot give with the base point.
    if (crypto_scalarmult_curve25519_base(pub.data(), private_key.data()) != 0) pub.fill(0);
    return pub;
}

std::optional<SecretKey> x25519_shared(const SecretKey& private_key, Bytes peer_public) noexcept {
    if (peer_public.size() != key_len) return std::nullopt;
    SecretKey shared;
    // The library reports an all-zero result as a failure; the explicit test keeps the refusal
    // independent of that library detail.
    if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), peer_public.data()) != 0 ||
        sodium_is_zero(shared.data(), shared.size()) == 1) {
        return std::nullopt;
    }
    return shared;
}

bool x25519_public_key_ok(Bytes public_key) noexcept {
    if (public_key.size() != key_len || (public_key[31] & 0x80) != 0) return false;
    if (!less_le(public_key.data(), enc_p.data())) return false;
    return !in_table(without_top_bit(public_key), x25519_small_order);
}

// ---- Ed25519 -----------------------------------------------------------------------------------

Key32 ed25519_public_key(const SecretKey& seed) noexcept {
    Key32 pub{};
    Secret<crypto_sign_SECRETKEYBYTES> expanded;
    crypto_sign_seed_keypair(pub.data(), expanded.data(), seed.data());
    return pub;
}

Signature ed25519_sign(const SecretKey& seed, Bytes message) noexcept {
    Key32 pub{};
    Secret<crypto_sign_SECRETKEYBYTES> expanded;
    Signature sig{};
    crypto_sign_seed_keypair(pub.data(), expanded.data(), seed.data());
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded.data());
    return sig;
}

// The rule: decode, refuse a point of small order, re-encode and compare with the input.
//
// The library's own crypto_core_ed25519_is_valid_point is stricter: it also refuses points
// outside the prime-order subgroup (a prime-order point plus a small-order one), which this
// rule accepts. So it is not used here; instead:
//  - y must be below p. Once the small-order points are refused this is the same as "re-encoding
//    gives the input": the only other non-canonical encodings are x = 0 with the sign bit set,
//    and x = 0 only for y = 1 and y = p - 1, both of small order;
//  - y is not one of the five y-coordinates of the eight small-order points (either sign bit);
//  - the library decodes the point (adding the neutral point decodes both operands and refuses
//    one not on the curve) and re-encodes it; the result must equal the input.
bool ed25519_point_ok(Bytes public_key) noexcept {
    if (public_key.size() != key_len) return false;
    const Encoding y = without_top_bit(public_key);
    if (!less_le(y.data(), enc_p.data()) || in_table(y, ed25519_small_order_y)) return false;
    Encoding reencoded;
    if (crypto_core_ed25519_add(reencoded.data(), public_key.data(), enc_one.data()) != 0) return false;
    return std::memcmp(reencoded.data(), public_key.data(), reencoded.size()) == 0;
}

// Besides the checks here, the library refuses a signature whose R half encodes a point of
// small order; an honest signer's R = rB never is one.
bool ed25519_verify(Bytes public_key, Bytes signature, Bytes message) noexcept {
    if (signature.size() != ed25519_signature_len || !ed25519_point_ok(public_key)) return false;
    if (!less_le(signature.data() + 32, group_order.data())) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace mirantel::crypto
