// proto/transport.h -- transport packets: per-session keys, sealing with a big-endian 64-bit
// counter nonce and opening with the receive window. One thread only.
#pragma once

#include <cstdint>
#include <span>

#include "proto/crypto.h"
#include "proto/replay.h"
#include "proto/wire.h"

namespace mirantel {

// At most 2^48 packets are sent per key (counters 0 .. 2^48 - 1).
inline constexpr std::uint64_t max_send_counter = std::uint64_t{1} << 48;

// The key state of one session side. The server sends with `send_key`; a client holds the
// mirror image (its send key is the server's receive key).
struct SessionKeys {
    crypto::SecretKey send_key;
    crypto::SecretKey recv_key;
    std::uint64_t send_counter = 0;
    ReplayWindow rx;            // rx_window, rx_highest, rx_seen
    std::uint32_t cid = 0;      // written into every header
};

// The 12-byte AEAD nonce of counter c: four zero bytes, then c big-endian.
std::array<std::uint8_t, 12> transport_nonce(std::uint64_t counter) noexcept;

// Seals one transport packet of `type` into `out` (its size becomes plaintext + 26).
// Errors: InvalidInput("outer packet exceeds 1280 B MTU cap") for more than 1254 bytes of
// plaintext; KeyExpired once 2^48 packets were sent; CryptoFailure if the cipher refused.
// The counter is consumed before encrypting. The caller drops the packet on any error.
ProtoStatus seal_transport(SessionKeys& keys, OuterType type, std::span<const std::uint8_t> plaintext,
                           PacketBytes& out) noexcept;

// Opens a received transport packet whose length (26..1280), reserved byte and cid the caller
// has checked. `plaintext` must hold packet.size() - 26 bytes. The receive window is updated only
// after the tag verified. Errors: ReplayDetected (counter out of range, too old or already seen),
// AuthFailed (bad tag); the window is then unchanged.
ProtoStatus open_transport(SessionKeys& keys, std::span<const std::uint8_t> packet,
                           std::span<std::uint8_t> plaintext) noexcept;

}  // namespace mirantel
