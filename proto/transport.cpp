/*
 * Seals and opens transport packets with the keys of one session. The 64-bit counter forms the
 * nonce, but only its low 32 bits travel in the header, so the receiver restores the rest from its
 * window. Opening goes through rebuilding, the freshness test, decryption and marking, in that
 * order.
 */
#include "proto/transport.h"

namespace mirantel {

std::array<std::uint8_t, 12> transport_nonce(std::uint64_t counter) noexcept {
    std::array<std::uint8_t, 12> nonce{};
    store_be64(nonce.data() + 4, counter);
    return nonce;
}

ProtoStatus seal_transport(SessionKeys& keys, OuterType type, std::span<const std::uint8_t> plaintext,
                           PacketBytes& out) noexcept {
    if (plaintext.size() > max_transport_plaintext) {
        return ProtocolError::invalid_input("outer packet exceeds 1280 B MTU cap");
    }
    if (keys.send_counter >= max_send_counter) return ProtocolError::of(ProtocolErrorKind::KeyExpired);
    // A failed seal still uses up its counter, so no nonce repeats under one key.
    const std::uint64_t counter = keys.send_counter++;

    auto bytes = out.resize(plaintext.size() + transport_overhead);
    write_transport_header(bytes, TransportHeader{static_cast<std::uint8_t>(type), 0, keys.cid,
                                                  static_cast<std::uint32_t>(counter)});
    const auto nonce = transport_nonce(counter);
    // The header is authenticated but not encrypted, so altering its type, cid or counter makes
    // opening fail.
    if (!crypto::aead_seal(bytes.subspan(transport_header_len), keys.send_key, nonce,
                           bytes.first(transport_header_len), plaintext)) {
        out.resize(0);
        return ProtocolError::of(ProtocolErrorKind::CryptoFailure);
    }
    return {};
}

ProtoStatus open_transport(SessionKeys& keys, std::span<const std::uint8_t> packet,
                           std::span<std::uint8_t> plaintext) noexcept {
    if (packet.size() < min_transport_len || plaintext.size() != packet.size() - transport_overhead) {
        return ProtocolError::invalid_input("transport packet length");
    }
    const auto counter = keys.rx.rebuild(load_be32(packet.data() + 6));
    if (!counter || !keys.rx.fresh(*counter)) return ProtocolError::of(ProtocolErrorKind::ReplayDetected);

    const auto nonce = transport_nonce(*counter);
    if (!crypto::aead_open(plaintext, keys.recv_key, nonce, packet.first(transport_header_len),
                           packet.subspan(transport_header_len))) {
        return ProtocolError::of(ProtocolErrorKind::AuthFailed);
    }
    // Marking before the tag check would let a forged high counter slide the window and shut out
    // genuine packets.
    keys.rx.mark(*counter);
    return {};
}

}  // namespace mirantel
