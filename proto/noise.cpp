/*
 * Runs both roles of a two-message handshake over one symmetric state. Public keys and ciphertexts
 * go into the hash h_, and each DH result goes into the chaining key, which yields the next cipher
 * key. Both peers must perform the same steps in the same order, because any difference makes the
 * next tag fail. The calls go write_message1, read_message1, write_message2, read_message2, and
 * then split on each side.
 */
#include "proto/noise.h"

#include <algorithm>
#include <optional>

namespace mirantel::noise {

namespace {

// Noise's ChaChaPoly nonce: 32 zero bits, then n little-endian.
std::array<std::uint8_t, 12> cipher_nonce(std::uint64_t n) noexcept {
    std::array<std::uint8_t, 12> nonce{};
    // The counter fills bytes 4 to 11, low byte first: n = 0x0102 gives byte 4 = 02 and byte 5 =
    // 01.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return nonce;
}

crypto::Digest64 hash_two(const crypto::Digest64& h, std::span<const std::uint8_t> data) noexcept {
    crypto::Blake2b b(hash_len);
    b.update(h);
    b.update(data);
    crypto::Digest64 out;
    (void)b.final(out);
    return out;
}

// DH with the received-key check; nullopt for a refused key or an all-zero result.
std::optional<crypto::SecretKey> dh(const crypto::SecretKey& priv, std::span<const std::uint8_t> pub) noexcept {
    if (!crypto::x25519_public_key_ok(pub)) return std::nullopt;
    return crypto::x25519_shared(priv, pub);
}

// Failed key checks, DH steps and tags all end in this one error, so the caller cannot tell which
// step refused; wrong buffer sizes are reported separately as invalid input.
ProtoStatus auth_failed() { return ProtocolError::of(ProtocolErrorKind::AuthFailed); }

}  // namespace

void SymmetricState::initialize(std::string_view protocol_name, NameMode mode) noexcept {
    const auto name = crypto::as_bytes(protocol_name);
    // The zeros are the padding: a 40-byte name copied in padded mode leaves 24 zero bytes behind
    // it. Names over 64 bytes are hashed in either mode.
    h_.fill(0);
    if (mode == NameMode::padded && name.size() <= hash_len) {
        std::copy(name.begin(), name.end(), h_.begin());
    } else {
        (void)crypto::blake2b(h_, name);
    }
    ck_.assign(h_);
    k_ = crypto::SecretKey();
    has_key_ = false;
    n_ = 0;
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) noexcept { h_ = hash_two(h_, data); }

// Replaces the chaining key and the cipher key together, so each later key depends on all the DH
// results mixed in before it.
void SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) noexcept {
    // The outputs go to temporaries because ck_ is also an input of the derivation.
    crypto::Secret<64> out1;
    crypto::Secret<64> out2;
    crypto::noise_hkdf2(ck_.span(), input_key_material, out1, out2);
    ck_ = out1;
    k_.assign(out2.span().first(crypto::key_len));
    has_key_ = true;
    // Restarting the nonce repeats no key and nonce pair, since the key has just changed.
    n_ = 0;
}

bool SymmetricState::encrypt_and_hash(std::span<std::uint8_t> out, std::span<const std::uint8_t> plain) noexcept {
    if (!has_key_) {
        if (out.size() != plain.size()) return false;
        std::copy(plain.begin(), plain.end(), out.begin());
        mix_hash(out);
        return true;
    }
    if (out.size() != plain.size() + tag_len) return false;
    const auto nonce = cipher_nonce(n_);
    // The current h_ is the associated data, which ties the tag to everything exchanged so far. It
    // must be mixed with the ciphertext only afterwards, as the reader does.
    if (!crypto::aead_seal(out, k_, nonce, h_, plain)) return false;
    ++n_;
    mix_hash(out);
    return true;
}

bool SymmetricState::decrypt_and_hash(std::span<std::uint8_t> out, std::span<const std::uint8_t> cipher) noexcept {
    if (!has_key_) {
        if (out.size() != cipher.size()) return false;
        std::copy(cipher.begin(), cipher.end(), out.begin());
        mix_hash(cipher);
        return true;
    }
    // The first test keeps the subtraction from wrapping around on input shorter than a tag.
    if (cipher.size() < tag_len || out.size() != cipher.size() - tag_len) return false;
    const auto nonce = cipher_nonce(n_);
    if (!crypto::aead_open(out, k_, nonce, h_, cipher)) return false;
    ++n_;
    // Mixes the ciphertext, not the plaintext, to reach the same h_ as encrypt_and_hash on the
    // other side.
    mix_hash(cipher);
    return true;
}

// Leaves the state unchanged, so repeated calls give the same keys.
void SymmetricState::split(crypto::SecretKey& first, crypto::SecretKey& second) const noexcept {
    crypto::Secret<64> out1;
    crypto::Secret<64> out2;
    crypto::noise_hkdf2(ck_.span(), {}, out1, out2);
    first.assign(out1.span().first(crypto::key_len));
    second.assign(out2.span().first(crypto::key_len));
}

SymmetricState ik_initial_state(std::string_view protocol_name, NameMode mode,
                                std::span<const std::uint8_t> prologue,
                                const crypto::Key32& responder_static_public) noexcept {
    SymmetricState st;
    st.initialize(protocol_name, mode);
    // The prologue is not sent in the handshake; peers that disagree on it get different hashes,
    // and the first tag fails.
    st.mix_hash(prologue);
    st.mix_hash(responder_static_public);   // pre-message: <- s
    return st;
}

// ---- Initiator ----------------------------------------------------------------------------------

IkInitiator::IkInitiator(const SymmetricState& initial, const crypto::SecretKey& static_private,
                         const crypto::Key32& responder_static_public) noexcept
    : st_(initial), s_(static_private), s_pub_(crypto::x25519_public_key(static_private)),
      rs_(responder_static_public) {}

// Layout: 32 bytes of ephemeral key, 48 of sealed static key, then the sealed payload; a 10-byte
// payload makes 106 bytes. The state advances in place, so each object writes one message 1, and a
// failure after the size check calls for a new object.
ProtoStatus IkInitiator::write_message1(const crypto::SecretKey& ephemeral_private,
                                        std::span<const std::uint8_t> payload,
                                        std::span<std::uint8_t> out) noexcept {
    if (out.size() != message1_len(payload.size())) return ProtocolError::invalid_input("noise message size");
    // Kept because read_message2 needs it for the ee step.
    e_ = ephemeral_private;
    // e
    const crypto::Key32 e_pub = crypto::x25519_public_key(e_);
    std::copy(e_pub.begin(), e_pub.end(), out.begin());
    st_.mix_hash(e_pub);
    // es
    auto es = dh(e_, rs_);
    if (!es) return auth_failed();
    // This sets the first cipher key; the static key that follows is already encrypted.
    st_.mix_key(es->span());
    // s
    if (!st_.encrypt_and_hash(out.subspan(dh_len, dh_len + tag_len), s_pub_)) return auth_failed();
    // ss
    auto ss = dh(s_, rs_);
    if (!ss) return auth_failed();
    // The payload key now also depends on the initiator's static private key, which is how the
    // payload's tag vouches for its sender.
    st_.mix_key(ss->span());
    // payload
    if (!st_.encrypt_and_hash(out.subspan(2 * dh_len + tag_len), payload)) return auth_failed();
    return {};
}

ProtoStatus IkInitiator::read_message2(std::span<const std::uint8_t> message,
                                       std::span<std::uint8_t> payload) noexcept {
    // The smallest message is 48 bytes, so a 60-byte message needs a 12-byte payload buffer.
    if (message.size() < message2_len(0) || payload.size() != message.size() - message2_len(0)) {
        return ProtocolError::invalid_input("noise message size");
    }
    // e
    const auto re = message.first(dh_len);
    if (!crypto::x25519_public_key_ok(re)) return auth_failed();
    SymmetricState st = st_;   // committed only when the whole message verifies
    st.mix_hash(re);
    // ee
    auto ee = dh(e_, re);
    if (!ee) return auth_failed();
    st.mix_key(ee->span());
    // se
    auto se = dh(s_, re);
    if (!se) return auth_failed();
    st.mix_key(se->span());
    // payload
    if (!st.decrypt_and_hash(payload, message.subspan(dh_len))) return auth_failed();
    // Until here a forged or damaged message has left st_ untouched, so the genuine reply can
    // still be read afterwards.
    st_ = st;
    return {};
}

// Meaningful only after read_message2 has succeeded; before that the chaining key lacks ee and se.
void IkInitiator::split(crypto::SecretKey& send, crypto::SecretKey& recv) const noexcept { st_.split(send, recv); }

// ---- Responder ----------------------------------------------------------------------------------

IkResponder::IkResponder(const SymmetricState& initial, const crypto::SecretKey& static_private) noexcept
    : st_(initial), s_(static_private) {}

// Works directly on st_, unlike read_message2, so a failure past the size check leaves it partly
// advanced and the object must be dropped.
ProtoStatus IkResponder::read_message1(std::span<const std::uint8_t> message,
                                       std::span<std::uint8_t> payload) noexcept {
    if (message.size() < message1_len(0) || payload.size() != message.size() - message1_len(0)) {
        return ProtocolError::invalid_input("noise message size");
    }
    // e
    const auto re = message.first(dh_len);
    if (!crypto::x25519_public_key_ok(re)) return auth_failed();
    // Copied because write_message2 needs the key after the caller's message buffer may be gone.
    std::copy(re.begin(), re.end(), re_.begin());
    st_.mix_hash(re);
    // es
    auto es = dh(s_, re);
    if (!es) return auth_failed();
    st_.mix_key(es->span());
    // s
    if (!st_.decrypt_and_hash(rs_, message.subspan(dh_len, dh_len + tag_len))) return auth_failed();
    // ss
    auto ss = dh(s_, rs_);
    if (!ss) return auth_failed();
    // Until the payload tag verifies under this key, rs_ is merely a claimed identity. Use
    // remote_static() only after this method succeeds.
    st_.mix_key(ss->span());
    // payload
    if (!st_.decrypt_and_hash(payload, message.subspan(2 * dh_len + tag_len))) return auth_failed();
    return {};
}

// Needs a successful read_message1 first, which supplies re_ and rs_. The ephemeral private key is
// used for both DH steps here and not stored.
ProtoStatus IkResponder::write_message2(const crypto::SecretKey& ephemeral_private,
                                        std::span<const std::uint8_t> payload,
                                        std::span<std::uint8_t> out) noexcept {
    if (out.size() != message2_len(payload.size())) return ProtocolError::invalid_input("noise message size");
    // e
    const crypto::Key32 e_pub = crypto::x25519_public_key(ephemeral_private);
    std::copy(e_pub.begin(), e_pub.end(), out.begin());
    st_.mix_hash(e_pub);
    // ee
    auto ee = dh(ephemeral_private, re_);
    if (!ee) return auth_failed();
    st_.mix_key(ee->span());
    // se
    auto se = dh(ephemeral_private, rs_);
    // Equals the initiator's DH of its static private key with this ephemeral public key.
    if (!se) return auth_failed();
    st_.mix_key(se->span());
    // payload
    if (!st_.encrypt_and_hash(out.subspan(dh_len), payload)) return auth_failed();
    return {};
}

void IkResponder::split(crypto::SecretKey& send, crypto::SecretKey& recv) const noexcept {
    // The initiator sends with the first key, so the responder receives with it.
    st_.split(recv, send);
}

}  // namespace mirantel::noise
