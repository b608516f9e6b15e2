// bench/bench_keys.h -- fixed, distinct keys for benchmarks (never random: runs stay comparable).
#pragma once

#include <cstdint>

#include "proto/crypto.h"
#include "server/identity.h"

namespace mirantel::bench {

// Bytes 0 to 2 hold the low 24 bits of the seed, low byte first, so seeds that differ there give
// distinct keys: 0xABCDEF starts EF CD AB.
inline crypto::SecretKey key_of(std::uint32_t seed) {
    crypto::SecretKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 131 + i);
    k[0] = static_cast<std::uint8_t>(seed);
    k[1] = static_cast<std::uint8_t>(seed >> 8);
    k[2] = static_cast<std::uint8_t>(seed >> 16);
    return k;
}

inline ServerIdentity bench_identity() {
    ServerIdentity id;
    // Different seeds keep the signing key and the X25519 key apart.
    id.ed25519_seed = key_of(0xABCDEF);
    id.x25519_private = key_of(0xFEDCBA);
    return id;
}

}  // namespace mirantel::bench
