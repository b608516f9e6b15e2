/*
 * Runs the client's half of the handshake and then seals and opens the packets of the session it
 * yields. make_init builds the first message and keeps the Noise state in pending_ for the answer.
 * A cookie reply leaves that attempt open and stores a cookie that the next make_init uses for
 * MAC2. read_response finishes the attempt, hands the derived keys to a ClientSession and clears
 * pending_.
 */
#include "proto/client.h"

#include <algorithm>

#include "platform/random.h"

namespace mirantel {

ProtoStatus ClientSession::seal(OuterType type, std::span<const std::uint8_t> plaintext, PacketBytes& out) noexcept {
    return seal_transport(keys, type, plaintext, out);
}

ProtoResult<OuterType> ClientSession::open(std::span<const std::uint8_t> packet,
                                           std::span<std::uint8_t> plaintext) noexcept {
    // Comes before the reads of packet[0] and the header, which rely on the minimum length.
    if (packet.size() < min_transport_len || packet.size() > mtu_cap) {
        return ProtocolError::invalid_wire("transport packet length");
    }
    const auto type = parse_outer_type(packet[0]);
    if (!type) return type.error();
    const TransportHeader header = read_transport_header(packet);
    // A packet for another session is refused here, before open_transport does any work with the
    // keys.
    if (header.reserved != 0 || header.cid != cid) return ProtocolError::invalid_wire("transport header");
    if (auto st = open_transport(keys, packet, plaintext); !st) return st.error();
    return *type;
}

// The starting Noise state and both MAC keys depend only on the server's public key, so they are
// computed once and reused by each attempt.
ClientHandshake::ClientHandshake(const crypto::SecretKey& client_static, const crypto::Key32& server_public) noexcept
    : static_(client_static), server_public_(server_public), initial_(handshake_initial_state(server_public)),
      mac1_key_(mirantel::mac1_key(server_public)), cookie_key_(mirantel::cookie_key(server_public)) {}

ProtoResult<InitBytes> ClientHandshake::make_init(std::uint64_t timestamp,
                                                  const crypto::SecretKey& ephemeral_private) noexcept {
    // Dropped first, so a failure below leaves no attempt pending rather than the old one.
    pending_.reset();
    noise::IkInitiator initiator(initial_, static_, server_public_);
    std::array<std::uint8_t, init_payload_len> payload{};
    store_be64(payload.data(), timestamp);

    InitBytes init{};
    init[0] = static_cast<std::uint8_t>(OuterType::HandshakeInit);
    const auto message = std::span(init).subspan(init_ephemeral_off, init_mac1_off - init_ephemeral_off);
    if (auto st = initiator.write_message1(ephemeral_private, payload, message); !st) return st.error();

    // MAC1 covers the bytes before it, so the Noise message must already be in place. It is kept
    // because open_cookie_reply needs it.
    last_mac1_ = compute_mac1(mac1_key_, std::span(init).first(init_mac1_off));
    std::copy(last_mac1_.begin(), last_mac1_.end(), init.begin() + init_mac1_off);
    if (cookie_) {
        // MAC2 also covers MAC1 and so has to come after it. With no cookie the field stays zero.
        const Mac mac2 = compute_mac2(*cookie_, std::span(init).first(init_mac2_off));
        std::copy(mac2.begin(), mac2.end(), init.begin() + init_mac2_off);
    }
    pending_.emplace(initiator);
    return init;
}

ProtoResult<InitBytes> ClientHandshake::make_init(std::uint64_t timestamp) noexcept {
    crypto::SecretKey ephemeral;
    // Fails rather than going on with an ephemeral key that is not random.
    if (!platform::os_random(ephemeral.span())) return ProtocolError::of(ProtocolErrorKind::CryptoFailure);
    return make_init(timestamp, ephemeral);
}

ProtoStatus ClientHandshake::accept_cookie_reply(std::span<const std::uint8_t> reply) noexcept {
    if (!pending_) return ProtocolError::invalid_input("no handshake pending");
    auto cookie = open_cookie_reply(reply, cookie_key_, last_mac1_);
    if (!cookie) return ProtocolError::of(ProtocolErrorKind::AuthFailed);
    // Replaced only after the reply opened, so a bad reply leaves an earlier cookie in place. The
    // caller must make a new init for the cookie to take effect.
    cookie_ = *cookie;
    return {};
}

ProtoResult<ClientSession> ClientHandshake::read_response(std::span<const std::uint8_t> response) noexcept {
    if (!pending_) return ProtocolError::invalid_input("no handshake pending");
    // The size test comes first, so response[0] is not read from an empty span. A wrong size, type
    // or MAC1 leaves pending_ untouched, and the real response can still be read.
    if (response.size() != response_len || response[0] != static_cast<std::uint8_t>(OuterType::HandshakeResponse)) {
        return ProtocolError::invalid_wire("handshake response");
    }
    if (!check_mac1(mac1_key_, response, response_mac1_off)) return ProtocolError::invalid_wire("handshake response");

    std::array<std::uint8_t, response_payload_len> payload{};
    const auto message = response.subspan(response_ephemeral_off, response_mac1_off - response_ephemeral_off);
    if (auto st = pending_->read_message2(message, payload); !st) return st.error();

    ClientSession session;
    pending_->split(session.keys.send_key, session.keys.recv_key);
    // Ends the attempt: a repeated response is refused and cannot yield a second session with the
    // same keys.
    pending_.reset();
    // The payload holds three big-endian 32-bit values: cid at 0, protocol version at 4, server
    // clock at 8.
    session.cid = load_be32(payload.data());
    session.protocol_version = load_be32(payload.data() + 4);
    session.server_clock_seconds = load_be32(payload.data() + 8);
    // seal_transport is given the keys and not the session, so the keys carry the cid too.
    session.keys.cid = session.cid;
    return session;
}

}  // namespace mirantel
