// proto/crypto.h -- typed wrappers over the cryptographic primitives the protocol uses.
// All functions are thread-safe once crypto_init() has returned true (call it once at start;
// calling it again is harmless). No function throws; failures are false or std::nullopt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirantel::crypto {

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

inline constexpr std::size_t key_len = 32;
inline constexpr std::size_t aead_tag_len = 16;
inline constexpr std::size_t aead_nonce_len = 12;
inline constexpr std::size_t blake2b_min_len = 16;   // shortest digest and key the library offers
inline constexpr std::size_t blake2b_max_len = 64;
inline constexpr std::size_t ed25519_signature_len = 64;

using Key32 = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;
using Signature = std::array<std::uint8_t, ed25519_signature_len>;

// Initialises the libraries. False when they cannot run (then nothing else may be called).
bool crypto_init() noexcept;

// Overwrites memory in a way the compiler cannot drop.
void wipe(void* data, std::size_t len) noexcept;
inline void wipe(MutBytes b) noexcept { wipe(b.data(), b.size()); }

// Constant-time equality; false when the lengths differ (the lengths are not secret).
bool equal_ct(Bytes a, Bytes b) noexcept;

// N secret bytes that wipe themselves when destroyed or overwritten.
template <std::size_t N>
class Secret {
public:
    Secret() noexcept { bytes_.fill(0); }
    explicit Secret(Bytes from) noexcept { assign(from); }
    Secret(const Secret& o) noexcept : bytes_(o.bytes_) {}
    Secret& operator=(const Secret& o) noexcept { if (this != &o) bytes_ = o.bytes_; return *this; }
    ~Secret() { wipe(bytes_.data(), N); }
    void assign(Bytes from) noexcept {
        bytes_.fill(0);
        for (std::size_t i = 0; i < N && i < from.size(); ++i) bytes_[i] = from[i];
    }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    MutBytes span() noexcept { return {bytes_.data(), N}; }
    Bytes span() const noexcept { return {bytes_.data(), N}; }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

private:
    std::array<std::uint8_t, N> bytes_;
};
using SecretKey = Secret<32>;

// ---- BLAKE2b (RFC 7693) ----------------------------------------------------------------
// `out` must be 16..64 bytes long (the protocol uses 16, 32 and 64); the digest length is
// out.size(). Keyed form: key of 16..64 bytes (the protocol uses 32). False otherwise.
bool blake2b(MutBytes out, Bytes in) noexcept;
bool blake2b_keyed(MutBytes out, Bytes key, Bytes in) noexcept;

// Incremental BLAKE2b over several parts (the Noise h = HASH(h || data)).
class Blake2b {
public:
    explicit Blake2b(std::size_t out_len, Bytes key = {}) noexcept;
    ~Blake2b();
    Blake2b(const Blake2b&) = delete;
    Blake2b& operator=(const Blake2b&) = delete;
    void update(Bytes in) noexcept;
    bool final(MutBytes out) noexcept;   // out.size() must equal out_len

private:
    alignas(64) std::uint8_t state_[384];
    std::size_t out_len_;
};

// ---- BLAKE2s-256 (RFC 7693) ---------------------------------------------------------------
Digest32 blake2s_256(Bytes in) noexcept;
// Over the concatenation of several parts, without copying them together.
Digest32 blake2s_256(std::initializer_list<Bytes> parts) noexcept;

// ---- HMAC-BLAKE2b-512 (RFC 2104, block length 128) and the Noise HKDF ---------------------
Digest64 hmac_blake2b(Bytes key, Bytes data) noexcept;
// Noise HKDF with two outputs of 64 bytes: temp = HMAC(ck, ikm); out1 = HMAC(temp, 0x01);
// out2 = HMAC(temp, out1 || 0x02).
void noise_hkdf2(Bytes chaining_key, Bytes input_key_material, Secret<64>& out1, Secret<64>& out2) noexcept;

// ---- X25519 (RFC 7748) ----------------------------------------------------------------------
Key32 x25519_public_key(const SecretKey& private_key) noexcept;
// The shared secret; nullopt when the result is all zero.
std::optional<SecretKey> x25519_shared(const SecretKey& private_key, Bytes peer_public) noexcept;
// The received-key check: top bit clear, value below 2^255 - 19, and none of the seven
// small-order encodings (0, 1, p-1, p, p+1 and the two of order 8).
bool x25519_public_key_ok(Bytes public_key) noexcept;

// ---- Ed25519 (RFC 8032) ---------------------------------------------------------------------
Key32 ed25519_public_key(const SecretKey& seed) noexcept;
Signature ed25519_sign(const SecretKey& seed, Bytes message) noexcept;
// Strict verification: S must be below the group order and the public key must pass
// ed25519_point_ok; false otherwise.
bool ed25519_verify(Bytes public_key, Bytes signature, Bytes message) noexcept;
// The canonical encoding of a curve point that is not of small order.
bool ed25519_point_ok(Bytes public_key) noexcept;

// ---- ChaCha20-Poly1305 (RFC 8439, 12-byte nonce) --------------------------------------------
// seal: out.size() must be plain.size() + 16 (ciphertext then tag). out may alias plain.
bool aead_seal(MutBytes out, const SecretKey& key, Bytes nonce12, Bytes ad, Bytes plain) noexcept;
// open: out.size() must be sealed.size() - 16; false on a bad tag (out is then zeroed).
bool aead_open(MutBytes out, const SecretKey& key, Bytes nonce12, Bytes ad, Bytes sealed) noexcept;

// ---- SHA-256 ------------------------------------------------------------------------------------
Digest32 sha256(Bytes in) noexcept;

// ---- base64url without padding (RFC 4648 section 5) -----------------------------------------
std::string base64url_encode(Bytes in);
// nullopt on any character outside the alphabet, padding, or an impossible length.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// Convenience for literal labels.
inline Bytes as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace mirantel::crypto
