// proto/names_fingerprint.h -- the server fingerprint people compare by eye: four emojis and
// six digits derived from the server's two public keys. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/crypto.h"

namespace mirantel {

inline constexpr std::string_view server_fingerprint_label = "MR1-SRV-FP";

// Index i holds the exact UTF-8 text of emoji i.
extern const std::array<std::string_view, 64> EMOJI_TABLE;

// BLAKE2b-256("MR1-SRV-FP" || Ed25519 public key || X25519 public key).
crypto::Digest32 server_fingerprint(const crypto::Key32& ed25519_public, const crypto::Key32& x25519_public) noexcept;

// "🐶 🐱 🦊 🐻 • 042-007": emojis of bytes 0..3 (mod 64), then bytes 4..7 as a big-endian
// number mod 1000000 split into two zero-padded groups of three digits.
std::string fingerprint_text(const crypto::Digest32& fingerprint);

}  // namespace mirantel
