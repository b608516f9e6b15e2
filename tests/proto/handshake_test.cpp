// The two handshake messages between the client library and the responder functions the
// engine uses: sizes, fields, MAC1 of the response and matching transport keys.
#include <gtest/gtest.h>

#include "proto/client.h"
#include "proto/cookie.h"
#include "proto/handshake.h"

namespace mirantel {
namespace {

crypto::SecretKey key_of(std::uint8_t seed) {
    crypto::SecretKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 7 + i);
    return k;
}

class HandshakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::crypto_init());
        server_private = key_of(1);
        server_public = crypto::x25519_public_key(server_private);
        initial = handshake_initial_state(server_public);
    }

    // Responder side as the engine runs it.
    ResponseBytes respond(const InitBytes& init, std::uint32_t cid, SessionKeys& keys) {
        auto reading = read_handshake_init(initial, server_private, init);
        EXPECT_TRUE(reading);
        ResponseBytes response{};
        EXPECT_TRUE(write_handshake_response(reading->responder, key_of(2), {cid, 1, 12345}, mac1_key(server_public),
                                             response, keys));
        return response;
    }

    crypto::SecretKey server_private;
    crypto::Key32 server_public{};
    noise::SymmetricState initial;
};

TEST_F(HandshakeTest, InitLayout) {
    ClientHandshake hs(key_of(3), server_public);
    const auto init = hs.make_init(0x0102030405060708ull, key_of(4));
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)[0], 1);
    EXPECT_EQ((*init)[1], 0);
    const auto e = crypto::x25519_public_key(key_of(4));
    EXPECT_TRUE(std::equal(e.begin(), e.end(), init->begin() + 2));
    for (std::size_t i = init_mac2_off; i < init_len; ++i) EXPECT_EQ((*init)[i], 0) << i;
    EXPECT_TRUE(check_mac1(mac1_key(server_public), *init, init_mac1_off));

    auto reading = read_handshake_init(initial, server_private, *init);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->timestamp, 0x0102030405060708ull);
    EXPECT_EQ(reading->responder.remote_static(), crypto::x25519_public_key(key_of(3)));
}

TEST_F(HandshakeTest, ResponseGivesBothSidesMatchingKeys) {
    ClientHandshake hs(key_of(3), server_public);
    const auto init = *hs.make_init(1, key_of(4));
    SessionKeys server_keys;
    const auto response = respond(init, 0xA1B2C3D4, server_keys);
    EXPECT_EQ(response[0], 2);
    EXPECT_TRUE(check_mac1(mac1_key(server_public), response, response_mac1_off));
    for (std::size_t i = response_mac2_off; i < response_len; ++i) EXPECT_EQ(response[i], 0) << i;

    auto session = hs.read_response(response);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->cid, 0xA1B2C3D4u);
    EXPECT_EQ(session->protocol_version, 1u);
    EXPECT_EQ(session->server_clock_seconds, 12345u);
    EXPECT_EQ(server_keys.cid, 0xA1B2C3D4u);
    EXPECT_TRUE(crypto::equal_ct(session->keys.send_key.span(), server_keys.recv_key.span()));
    EXPECT_TRUE(crypto::equal_ct(session->keys.recv_key.span(), server_keys.send_key.span()));
    EXPECT_FALSE(crypto::equal_ct(server_keys.send_key.span(), server_keys.recv_key.span()));

    // A response is accepted once.
    EXPECT_FALSE(hs.read_response(response));
}

TEST_F(HandshakeTest, ClientRefusesForeignOrDamagedResponses) {
    ClientHandshake hs(key_of(3), server_public);
    const auto first = *hs.make_init(1, key_of(4));
    SessionKeys keys;
    const auto stale = respond(first, 9, keys);
    const auto second = *hs.make_init(2, key_of(5));
    EXPECT_FALSE(hs.read_response(stale)) << "answers an older init";

    const auto good = respond(second, 9, keys);
    auto bad_mac = good;
    bad_mac[response_mac1_off] ^= 1;
    EXPECT_EQ(hs.read_response(bad_mac).error().kind, ProtocolErrorKind::InvalidWire);
    EXPECT_FALSE(hs.read_response(std::span(good).first(93)));
    EXPECT_TRUE(hs.read_response(good));
}

TEST_F(HandshakeTest, HashedNameIsWhatTheServerExpects) {
    // An initiator using the standard padded name cannot complete a handshake with us.
    const auto padded = noise::ik_initial_state(noise_protocol_name, noise::NameMode::padded,
                                                crypto::as_bytes(noise_prologue), server_public);
    noise::IkInitiator initiator(padded, key_of(3), server_public);
    std::array<std::uint8_t, init_payload_len> ts{};
    InitBytes init{};
    init[0] = 1;
    ASSERT_TRUE(initiator.write_message1(key_of(4), ts, std::span(init).subspan(init_ephemeral_off, 104)));
    EXPECT_FALSE(read_handshake_init(initial, server_private, init));
}

}  // namespace
}  // namespace mirantel
