/*
 * Carries out the responder's half of the session handshake. read_handshake_init decrypts the
 * first message and returns the responder state with the timestamp; the caller hands that same
 * state to write_handshake_response, which writes the reply and derives the transport keys. The
 * initial state is an input, so one built from the server key can serve many inits.
 */
#include "proto/handshake.h"

#include <algorithm>

#include "proto/cookie.h"

namespace mirantel {

noise::SymmetricState handshake_initial_state(const crypto::Key32& server_public) noexcept {
    return noise::ik_initial_state(noise_protocol_name, noise::NameMode::hashed, crypto::as_bytes(noise_prologue),
                                   server_public);
}

std::uint32_t server_clock_seconds(std::int64_t now) noexcept {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now / 1'000'000));
}

ProtoResult<InitReading> read_handshake_init(const noise::SymmetricState& initial,
                                             const crypto::SecretKey& server_private,
                                             std::span<const std::uint8_t> init) noexcept {
    if (init.size() != init_len) return ProtocolError::invalid_input("handshake init size");
    InitReading reading{noise::IkResponder(initial, server_private), 0};
    std::array<std::uint8_t, init_payload_len> payload{};
    // Bytes 2 to 105: the ephemeral key, the encrypted static key and the encrypted timestamp,
    // without the type bytes and MACs.
    const auto message = init.subspan(init_ephemeral_off, init_mac1_off - init_ephemeral_off);
    if (auto st = reading.responder.read_message1(message, payload); !st) return st.error();
    reading.timestamp = load_be64(payload.data());
    return reading;
}

ProtoStatus write_handshake_response(noise::IkResponder& responder, const crypto::SecretKey& ephemeral_private,
                                     const ResponsePayload& payload, const crypto::Digest32& mac1_key,
                                     ResponseBytes& out, SessionKeys& keys) noexcept {
    std::array<std::uint8_t, response_payload_len> plain{};
    store_be32(plain.data(), payload.cid);
    store_be32(plain.data() + 4, payload.protocol_version);
    store_be32(plain.data() + 8, payload.server_clock_seconds);

    // Zeroing first supplies the reserved byte and the MAC2 field, which nothing below writes.
    out.fill(0);
    out[0] = static_cast<std::uint8_t>(OuterType::HandshakeResponse);
    const auto message = std::span(out).subspan(response_ephemeral_off, response_mac1_off - response_ephemeral_off);
    if (auto st = responder.write_message2(ephemeral_private, plain, message); !st) return st;
    // MAC1 covers bytes 0 to 61, so the type byte and the Noise message must be in place first.
    const Mac mac1 = compute_mac1(mac1_key, std::span(out).first(response_mac1_off));
    std::copy(mac1.begin(), mac1.end(), out.begin() + response_mac1_off);

    // Reached only once the message is written; on failure keys is left untouched, though out may
    // already have changed.
    responder.split(keys.send_key, keys.recv_key);
    keys.send_counter = 0;
    keys.rx = ReplayWindow{};
    keys.cid = payload.cid;
    return {};
}

}  // namespace mirantel
