// proto/noise.h -- the Noise core for pattern IK with X25519, ChaCha20-Poly1305 and BLAKE2b:
// the symmetric state and the two handshake roles. Ephemeral keys are passed in, so callers
// (and tests) decide where randomness comes from. One thread per object.
//
//   IK:  <- s
//        ...
//        -> e, es, s, ss
//        <- e, ee, se
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/crypto.h"
#include "proto/wire.h"

namespace mirantel::noise {

inline constexpr std::size_t hash_len = 64;   // BLAKE2b-512
inline constexpr std::size_t dh_len = 32;
inline constexpr std::size_t tag_len = 16;

// Message sizes for a payload of n bytes.
constexpr std::size_t message1_len(std::size_t n) { return dh_len + (dh_len + tag_len) + (n + tag_len); }
constexpr std::size_t message2_len(std::size_t n) { return dh_len + (n + tag_len); }

// How the protocol name starts the hash. Standard Noise pads a name of at most 64 bytes with
// zeros; our peers hash the name even when it is short.
enum class NameMode : std::uint8_t { padded, hashed };

class SymmetricState {
public:
    // InitializeSymmetric with the chosen name form; ck = h.
    void initialize(std::string_view protocol_name, NameMode mode) noexcept;
    void mix_hash(std::span<const std::uint8_t> data) noexcept;
    // (ck, k) = HKDF(ck, ikm); the nonce restarts at 0.
    void mix_key(std::span<const std::uint8_t> input_key_material) noexcept;
    // out = plain + 16 bytes; h is mixed with the ciphertext. Without a key, a plain copy.
    [[nodiscard]] bool encrypt_and_hash(std::span<std::uint8_t> out, std::span<const std::uint8_t> plain) noexcept;
    // out = cipher - 16 bytes; false on a bad tag (h unchanged).
    [[nodiscard]] bool decrypt_and_hash(std::span<std::uint8_t> out, std::span<const std::uint8_t> cipher) noexcept;
    // (first, second) = HKDF(ck, empty), each truncated to 32 bytes.
    void split(crypto::SecretKey& first, crypto::SecretKey& second) const noexcept;

    const crypto::Digest64& handshake_hash() const noexcept { return h_; }
    const crypto::Secret<64>& chaining_key() const noexcept { return ck_; }

private:
    crypto::Digest64 h_{};
    crypto::Secret<64> ck_;
    crypto::SecretKey k_;
    bool has_key_ = false;
    std::uint64_t n_ = 0;
};

// The state both roles start from: name, prologue and the responder's static key mixed in.
// The server computes it once and copies it for every handshake.
SymmetricState ik_initial_state(std::string_view protocol_name, NameMode mode,
                                std::span<const std::uint8_t> prologue,
                                const crypto::Key32& responder_static_public) noexcept;

// Initiator: writes message 1, reads message 2.
class IkInitiator {
public:
    IkInitiator(const SymmetricState& initial, const crypto::SecretKey& static_private,
                const crypto::Key32& responder_static_public) noexcept;

    // -> e, es, s, ss, payload. `out` must be message1_len(payload.size()) bytes.
    // Errors: AuthFailed (the responder key fails the check or a DH result is zero).
    ProtoStatus write_message1(const crypto::SecretKey& ephemeral_private, std::span<const std::uint8_t> payload,
                               std::span<std::uint8_t> out) noexcept;
    // <- e, ee, se, payload. `payload` must be message.size() - 48 bytes.
    // Errors: AuthFailed (bad key, zero DH result, bad tag), InvalidInput (sizes).
    ProtoStatus read_message2(std::span<const std::uint8_t> message, std::span<std::uint8_t> payload) noexcept;
    // The transport keys after message 2: the initiator sends with the first.
    void split(crypto::SecretKey& send, crypto::SecretKey& recv) const noexcept;

    const SymmetricState& state() const noexcept { return st_; }

private:
    SymmetricState st_;
    crypto::SecretKey s_;
    crypto::Key32 s_pub_;
    crypto::SecretKey e_;
    crypto::Key32 rs_;
};

// Responder: reads message 1, writes message 2.
class IkResponder {
public:
    IkResponder(const SymmetricState& initial, const crypto::SecretKey& static_private) noexcept;

    // -> e, es, s, ss, payload. `payload` must be message.size() - 96 bytes.
    // Errors: AuthFailed (a received key fails the check, zero DH result, bad tag), InvalidInput.
    ProtoStatus read_message1(std::span<const std::uint8_t> message, std::span<std::uint8_t> payload) noexcept;
    // <- e, ee, se, payload. `out` must be message2_len(payload.size()) bytes.
    // Errors: AuthFailed (zero DH result), InvalidInput.
    ProtoStatus write_message2(const crypto::SecretKey& ephemeral_private, std::span<const std::uint8_t> payload,
                               std::span<std::uint8_t> out) noexcept;
    // The transport keys after message 2: the responder receives with the first.
    void split(crypto::SecretKey& send, crypto::SecretKey& recv) const noexcept;

    const crypto::Key32& remote_static() const noexcept { return rs_; }
    const crypto::Key32& remote_ephemeral() const noexcept { return re_; }
    const SymmetricState& state() const noexcept { return st_; }

private:
    SymmetricState st_;
    crypto::SecretKey s_;
    crypto::Key32 re_{};
    crypto::Key32 rs_{};
};

}  // namespace mirantel::noise
