// testkit/forged_init.h -- HandshakeInits as a flooder who knows the server's public key sends
// them: MAC1 right, so each one costs the server its Diffie-Hellman work, and the encrypted
// static key garbled, so each one then fails inside Noise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "proto/cookie.h"
#include "proto/handshake.h"
#include "testkit/udp_client.h"

namespace mirantel::test {

inline std::vector<InitBytes> forged_inits(const crypto::Key32& server_public, std::size_t count) {
    std::vector<InitBytes> inits;
    const crypto::Digest32 key = mac1_key(server_public);
    for (std::size_t i = 0; i < count; ++i) {
        ClientHandshake hs(random_key(), server_public);
        auto init = hs.make_init(1 + i);
        if (!init) continue;
        (*init)[init_static_off] ^= 0x80;
        const Mac mac = compute_mac1(key, std::span(*init).first(init_mac1_off));
        std::copy(mac.begin(), mac.end(), init->begin() + init_mac1_off);
        inits.push_back(*init);
    }
    return inits;
}

}  // namespace mirantel::test
