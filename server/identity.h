// server/identity.h -- the server's long-term keys, as held in the 64-byte key file:
// the Ed25519 seed, then the X25519 private key (stored as drawn, clamped when used).
#pragma once

#include "proto/crypto.h"

namespace mirantel {

struct ServerIdentity {
    crypto::SecretKey ed25519_seed;
    crypto::SecretKey x25519_private;

    crypto::Key32 ed25519_public() const noexcept { return crypto::ed25519_public_key(ed25519_seed); }
    crypto::Key32 x25519_public() const noexcept { return crypto::x25519_public_key(x25519_private); }
};

}  // namespace mirantel
