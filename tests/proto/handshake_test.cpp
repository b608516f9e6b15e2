// The two handshake messages between the client library and the responder functions the
// engine uses: sizes, fields, MAC1 of the response and matching transport keys.
#include <gtest/gtest.h>

#include "proto/client.h"
#include "proto/cookie.h"
#include "proto/handshake.h"
#include "tests/support/vectors.h"

namespace mirantel {
namespace {

// Builds a repeatable key: byte i is seed * 7 + i, cut to eight bits, so key_of(1) runs 7, 8, ...
// 38 and key_of(2) starts at 14. The hex strings in WireBytesMatchKnownAnswers depend on these
// bytes, so a change to the formula invalidates them all.
crypto::SecretKey key_of(std::uint8_t seed) {
    crypto::SecretKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 7 + i);
    return k;
}

// Holds the server's identity, with key_of(1) as its static key, and the Noise start state derived
// from its public key. Tests drive the client through ClientHandshake and answer through
// respond(). By convention here, seed 2 is the responder's ephemeral key, seed 3 the client's
// static key, and seeds 4 and 5 are client ephemerals or the cookie key.
class HandshakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the library is initialised before the first key operation, and the
        // start state needs the public key. A failed ASSERT here keeps the test body from running.
        ASSERT_TRUE(crypto::crypto_init());
        server_private = key_of(1);
        server_public = crypto::x25519_public_key(server_private);
        initial = handshake_initial_state(server_public);
    }

    // Responder side as the engine runs it.
    ResponseBytes respond(const InitBytes& init, std::uint32_t cid, SessionKeys& keys) {
        // Decrypts the init from the shared start state. The responder inside the result carries
        // the transcript on into the response below, which is why the response answers only this
        // one init.
        auto reading = read_handshake_init(initial, server_private, init);
        EXPECT_TRUE(reading);
        ResponseBytes response{};
        // The triple is what the client later reports as cid, protocol_version and
        // server_clock_seconds. The session keys for the server's side come back through the last
        // argument. The ephemeral key is fixed, so equal inits get equal responses.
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
    // Eight different bytes, so a swapped or dropped byte in the timestamp changes the value read
    // back below.
    const auto init = hs.make_init(0x0102030405060708ull, key_of(4));
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)[0], 1);
    EXPECT_EQ((*init)[1], 0);
    // The ephemeral public key travels unencrypted directly after the two header bytes.
    const auto e = crypto::x25519_public_key(key_of(4));
    EXPECT_TRUE(std::equal(e.begin(), e.end(), init->begin() + 2));
    // The client has been given no cookie, so the MAC2 field stays zero, while MAC1 is filled in
    // and is keyed from the server's public key alone.
    for (std::size_t i = init_mac2_off; i < init_len; ++i) EXPECT_EQ((*init)[i], 0) << i;
    EXPECT_TRUE(check_mac1(mac1_key(server_public), *init, init_mac1_off));

    auto reading = read_handshake_init(initial, server_private, *init);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->timestamp, 0x0102030405060708ull);
    // The client's static key is never sent in the clear; the responder learns it by decrypting
    // the init, so equality here shows that the right identity came out.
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
    // Keys are crossed: what one side sends with, the other receives with.
    EXPECT_TRUE(crypto::equal_ct(session->keys.send_key.span(), server_keys.recv_key.span()));
    EXPECT_TRUE(crypto::equal_ct(session->keys.recv_key.span(), server_keys.send_key.span()));
    // Without this check the two above would also pass if all four keys were equal. Separate keys
    // per direction also keep the two sides from using one key with the same counter.
    EXPECT_FALSE(crypto::equal_ct(server_keys.send_key.span(), server_keys.recv_key.span()));

    // A response is accepted once.
    EXPECT_FALSE(hs.read_response(response));
}

// Byte-exact messages for fixed keys, computed separately from the message definitions (BLAKE2b
// of the full name, the prologue, big-endian payloads, the labelled MAC and cookie keys). The
// round trips above would pass with any consistent mistake shared by both sides; these would not.
TEST_F(HandshakeTest, WireBytesMatchKnownAnswers) {
    using test::hex;
    ClientHandshake hs(key_of(3), server_public);
    const auto init = hs.make_init(0x0102030405060708ull, key_of(4));
    ASSERT_TRUE(init);
    EXPECT_EQ(hex(*init),
              "010090dbd262611b71c7df5250325d03806dfe088fd74f276ab097d6060c1db8b526311a9019f4897bb2097d00225775811f"
              "9803593c51481155f3282112b95df77e51bf5932452e1a3f793a8ba76696e86f8d9b91b17cc3b06d1ff5febf0e098ecdab9f"
              "de3ada1c478a5428b09207cec59173bd9b87ce1674a70000000000000000000000000000000000000000000000000000000"
              "0000000000000000000");

    SessionKeys keys;
    const auto response = respond(*init, 0xA1B2C3D4, keys);
    EXPECT_EQ(hex(response),
              "020015586e962482459cbdadd2055079aaa7d4652a4960c858a7e1641733b8c5374eb0e77812676fd126a6da087458441219"
              "306455bd58eaae18655f7e623341e78f3722da46c405b2122c810e9600000000000000000000000000000000");
    EXPECT_EQ(hex(keys.send_key.span()), "dada40cafb4782c880d2b90fb352f5db26cc0157ab2dc6db27f59400673b118d");
    EXPECT_EQ(hex(keys.recv_key.span()), "609d7ec750415efed6c796abba23fcd2a5c78055f3afe2cc72e983f0cd7a4e30");

    // A one-byte liveness probe with send counter 5: header as associated data, big-endian nonce.
    keys.send_counter = 5;
    const std::uint8_t probe[1] = {0x01};
    PacketBytes packet;
    ASSERT_TRUE(seal_transport(keys, OuterType::Keepalive, probe, packet));
    // Reads as type 04, a zero byte, the cid a1b2c3d4, the counter 00000005, then 17 sealed bytes:
    // one of plaintext and 16 of tag.
    EXPECT_EQ(hex(packet.span()), "0400a1b2c3d4000000056bbe979a54cfbbea60f44a5ddb8def7299");

    // Cookies at engine time 250 s (period 2) for 192.0.2.1.
    const IpAddress ip = IpAddress::v4(192, 0, 2, 1);
    const CookieChecker checker(key_of(5), server_public);
    const std::int64_t now = 250'000'000;
    // The -1 steps back one period, so this is the cookie of period 1 although now lies in period
    // 2.
    const Cookie previous = checker.cookie(ip, now, -1);
    EXPECT_EQ(hex(previous), "b9b8d98a511ca02b3ebdc1889717add6");
    // MAC2 covers everything in front of its own field, MAC1 included, so MAC1 has to be final
    // before MAC2 is computed.
    EXPECT_EQ(hex(compute_mac2(previous, std::span(*init).first(init_mac2_off))), "0ac7182bb59efec8912d941c80b251f5");
    CookieNonce nonce{};
    // A fixed nonce makes the sealed cookie reproducible; it shows up in the reply as the run of
    // 33 bytes.
    nonce.fill(0x33);
    const auto reply = checker.make_cookie_reply(*init, ip, now, nonce);
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(*reply),
              "03000033333333333333333333333361b4b93d95631e8fad8706217388a70f4d673e1baf97a4d0313aff5036b061035428b092");
}

TEST_F(HandshakeTest, ClientRefusesForeignOrDamagedResponses) {
    ClientHandshake hs(key_of(3), server_public);
    const auto first = *hs.make_init(1, key_of(4));
    SessionKeys keys;
    const auto stale = respond(first, 9, keys);
    // A second make_init replaces the handshake in progress. Both responses use the same cid and
    // responder ephemeral, so the stale one differs only in the init it was bound to.
    const auto second = *hs.make_init(2, key_of(5));
    EXPECT_FALSE(hs.read_response(stale)) << "answers an older init";

    const auto good = respond(second, 9, keys);
    auto bad_mac = good;
    bad_mac[response_mac1_off] ^= 1;
    // A wrong MAC1 is reported as InvalidWire, not as a failed decryption.
    EXPECT_EQ(hs.read_response(bad_mac).error().kind, ProtocolErrorKind::InvalidWire);
    // A response is 94 bytes long, so this one is a single byte short.
    EXPECT_FALSE(hs.read_response(std::span(good).first(93)));
    // The refusals above must leave the pending handshake intact; otherwise one damaged packet
    // would stop the real response from being accepted.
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
    // The 104 bytes are the 32-byte ephemeral key, the sealed static key (32 + 16) and the sealed
    // timestamp (8 + 16). Only the name mode differs from the server's start state, and that alone
    // changes the transcript hash and the keys derived from it.
    ASSERT_TRUE(initiator.write_message1(key_of(4), ts, std::span(init).subspan(init_ephemeral_off, 104)));
    EXPECT_FALSE(read_handshake_init(initial, server_private, init));
}

}  // namespace
}  // namespace mirantel
