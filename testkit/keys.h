// testkit/keys.h -- fixed, distinct keys for tests and benchmarks (never random: results
// stay reproducible and runs comparable).
#pragma once

#include <cstdint>

#include "proto/crypto.h"
#include "server/identity.h"

namespace mirantel::test {

// A distinct private key for every seed below 2^24 (its first three bytes are the seed).
inline crypto::SecretKey key_of(std::uint32_t seed) {
    crypto::SecretKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i);
    k[0] = static_cast<std::uint8_t>(seed);
    k[1] = static_cast<std::uint8_t>(seed >> 8);
    k[2] = static_cast<std::uint8_t>(seed >> 16);
    return k;
}

// A server identity of two seeded keys: the Ed25519 seed is key_of(seed), the X25519 private
// key key_of(seed + 1).
inline ServerIdentity identity_of(std::uint32_t seed) {
    ServerIdentity id;
    id.ed25519_seed = key_of(seed);
    id.x25519_private = key_of(seed + 1);
    return id;
}

}  // namespace mirantel::test
