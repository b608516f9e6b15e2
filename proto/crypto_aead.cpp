// proto/crypto_aead.cpp -- ChaCha20-Poly1305 with the 12-byte nonce (RFC 8439).
#include "proto/crypto.h"

#include <sodium.h>

namespace mirantel::crypto {

// Key, nonce and tag sizes are fixed at compile time to the library's, because the calls below
// pass bare pointers for them and could not notice a mismatch.
static_assert(aead_tag_len == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(aead_nonce_len == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(key_len == crypto_aead_chacha20poly1305_ietf_KEYBYTES);

bool aead_seal(MutBytes out, const SecretKey& key, Bytes nonce12, Bytes ad, Bytes plain) noexcept {
    // The output is the ciphertext followed directly by the tag, so its size must match exactly:
    // 100 bytes of plaintext need a 116-byte buffer. On a mismatch nothing is written.
    if (nonce12.size() != aead_nonce_len || out.size() != plain.size() + aead_tag_len) return false;
    // In-place sealing (out.data() == plain.data()) is supported by the library.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        out.data(), out.data() + plain.size(), nullptr, plain.data(), plain.size(), ad.data(), ad.size(),
        nullptr, nonce12.data(), key.data());
    return true;
}

bool aead_open(MutBytes out, const SecretKey& key, Bytes nonce12, Bytes ad, Bytes sealed) noexcept {
    // The minimum length is tested before the subtraction, which would otherwise wrap around for
    // input shorter than a tag.
    const bool shape_ok = nonce12.size() == aead_nonce_len && sealed.size() >= aead_tag_len &&
                          out.size() == sealed.size() - aead_tag_len;
    if (shape_ok) {
        const std::size_t n = sealed.size() - aead_tag_len;
        // The tag is checked before anything is decrypted into out.
        if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                out.data(), nullptr, sealed.data(), n, sealed.data() + n, ad.data(), ad.size(),
                nonce12.data(), key.data()) == 0) {
            return true;
        }
    }
    // A bad shape and a failed tag both end here, so a caller that ignores the result finds no
    // earlier contents in out.
    wipe(out);
    return false;
}

}  // namespace mirantel::crypto
