// proto/crypto_blake2b.cpp -- BLAKE2b (RFC 7693), HMAC over it (RFC 2104) and the Noise HKDF.
#include "proto/crypto.h"

#include <sodium.h>

namespace mirantel::crypto {

namespace {

// The library offers digests and keys of 16..64 bytes (an empty key means unkeyed).
constexpr std::size_t min_len = crypto_generichash_BYTES_MIN;
static_assert(crypto_generichash_BYTES_MIN == blake2b_min_len);
static_assert(crypto_generichash_BYTES_MAX == blake2b_max_len);
static_assert(crypto_generichash_KEYBYTES_MIN == blake2b_min_len);
static_assert(crypto_generichash_KEYBYTES_MAX == blake2b_max_len);

bool out_len_ok(std::size_t n) noexcept { return n >= min_len && n <= blake2b_max_len; }
bool key_len_ok(std::size_t n) noexcept { return n == 0 || (n >= min_len && n <= blake2b_max_len); }

// HMAC block length of BLAKE2b.
constexpr std::size_t hmac_block_len = 128;

// HMAC-BLAKE2b-512 over the concatenation of `parts`.
void hmac_parts(Bytes key, std::initializer_list<Bytes> parts, std::uint8_t* out64) noexcept {
    Secret<hmac_block_len> pad;
    if (key.size() > hmac_block_len) {
        crypto_generichash(pad.data(), blake2b_max_len, key.data(), key.size(), nullptr, 0);
    } else {
        pad.assign(key);
    }
    Secret<blake2b_max_len> inner;
    crypto_generichash_state st;
    for (std::size_t i = 0; i < hmac_block_len; ++i) pad[i] ^= 0x36;
    crypto_generichash_init(&st, nullptr, 0, blake2b_max_len);
    crypto_generichash_update(&st, pad.data(), hmac_block_len);
    for (Bytes part : parts) crypto_generichash_update(&st, part.data(), part.size());
    crypto_generichash_final(&st, inner.data(), blake2b_max_len);

    for (std::size_t i = 0; i < hmac_block_len; ++i) pad[i] ^= 0x36 ^ 0x5c;
    crypto_generichash_init(&st, nullptr, 0, blake2b_max_len);
    crypto_generichash_update(&st, pad.data(), hmac_block_len);
    crypto_generichash_update(&st, inner.data(), blake2b_max_len);
    crypto_generichash_final(&st, out64, blake2b_max_len);
    wipe(&st, sizeof st);
}

}  // namespace

bool blake2b(MutBytes out, Bytes in) noexcept {
    if (!out_len_ok(out.size())) return false;
    return crypto_generichash(out.data(), out.size(), in.data(), in.size(), nullptr, 0) == 0;
}

bool blake2b_keyed(MutBytes out, Bytes key, Bytes in) noexcept {
    if (!out_len_ok(out.size()) || key.empty() || !key_len_ok(key.size())) return false;
    return crypto_generichash(out.data(), out.size(), in.data(), in.size(), key.data(), key.size()) == 0;
}

// ---- incremental ---------------------------------------------------------------------------------

namespace {

crypto_generichash_state* as_state(std::uint8_t* raw) noexcept {
    return reinterpret_cast<crypto_generichash_state*>(raw);
}

}  // namespace

Blake2b::Blake2b(std::size_t out_len, Bytes key) noexcept : out_len_(0) {
    // The library's state lives inside the object, so nothing is allocated per hash.
    static_assert(sizeof(crypto_generichash_state) <= sizeof state_, "state_ too small");
    static_assert(alignof(crypto_generichash_state) <= 64, "state_ under-aligned");
    // out_len_ stays 0 (every later call a no-op or false) when the lengths are unusable.
    if (!out_len_ok(out_len) || !key_len_ok(key.size())) return;
    if (crypto_generichash_init(as_state(state_), key.data(), key.size(), out_len) == 0) out_len_ = out_len;
}

Blake2b::~Blake2b() { wipe(state_, sizeof state_); }

void Blake2b::update(Bytes in) noexcept {
    if (out_len_ != 0) crypto_generichash_update(as_state(state_), in.data(), in.size());
}

bool Blake2b::final(MutBytes out) noexcept {
    if (out_len_ == 0 || out.size() != out_len_) return false;
    // The library refuses a second final on the same state.
    return crypto_generichash_final(as_state(state_), out.data(), out.size()) == 0;
}

// ---- HMAC and HKDF -------------------------------------------------------------------------------

Digest64 hmac_blake2b(Bytes key, Bytes data) noexcept {
    Digest64 out;
    hmac_parts(key, {data}, out.data());
    return out;
}

void noise_hkdf2(Bytes chaining_key, Bytes input_key_material, Secret<64>& out1, Secret<64>& out2) noexcept {
    // temp is complete before out1/out2 are written, so the chaining key may be one of them.
    Secret<64> temp;
    hmac_parts(chaining_key, {input_key_material}, temp.data());
    const std::uint8_t one = 0x01, two = 0x02;
    hmac_parts(temp.span(), {Bytes(&one, 1)}, out1.data());
    hmac_parts(temp.span(), {out1.span(), Bytes(&two, 1)}, out2.data());
}

}  // namespace mirantel::crypto
