// The Noise IK core against the published Noise_IK_25519_ChaChaPoly_BLAKE2b vector (standard
// padded name), and the properties of our hashed-name form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/crypto.h"
#include "proto/noise.h"
#include "tests/support/vectors.h"

namespace mirantel {
namespace {

using test::hex;
using test::unhex;

crypto::SecretKey secret_from(const std::string& h) { return crypto::SecretKey(unhex(h)); }

// The hex must decode to at most 32 bytes, because the copy is bounded by its source. Shorter
// input leaves zeros at the end.
crypto::Key32 key_from(const std::string& h) {
    crypto::Key32 k{};
    const auto bytes = unhex(h);
    std::copy(bytes.begin(), bytes.end(), k.begin());
    return k;
}

// Standard Noise transport: nonce = 4 zero bytes || n little-endian, empty associated data.
std::vector<std::uint8_t> noise_transport_open(const crypto::SecretKey& key, std::uint64_t n,
                                               const std::vector<std::uint8_t>& sealed) {
    // Written out here because the vector uses the standard little-endian counter, while our own
    // transport packets use a big-endian nonce. Counter 1 puts 01 in byte 4.
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    // The input must hold at least the 16-byte tag, or the unsigned subtraction wraps to a huge
    // size.
    std::vector<std::uint8_t> plain(sealed.size() - 16);
    // A failed open returns an empty vector, which shows up as a mismatch wherever the expected
    // payload is not empty.
    if (!crypto::aead_open(plain, key, nonce, {}, sealed)) return {};
    return plain;
}

// Loads the published vector and prepares what both roles share: the responder's static key pair
// and a start state using the standard padded name. Tests build their initiator and responder from
// that state.
class NoiseVector : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::crypto_init());
        const auto doc = test::load_vectors("noise_ik_25519_chachapoly_blake2b.json");
        // Stops before a document that did not load is indexed.
        ASSERT_FALSE(doc.is_null());
        v = doc["vectors"][0];
        // Guards against a different vector in first place, whose values would fail later in ways
        // that are hard to read.
        ASSERT_EQ(v["protocol_name"], "Noise_IK_25519_ChaChaPoly_BLAKE2b");
        prologue = unhex(v["init_prologue"]);
        resp_static = secret_from(v["resp_static"]);
        // Taken from the initiator's side of the vector; the handshake test checks that it belongs
        // to the responder's private key.
        resp_public = key_from(v["init_remote_static"]);
        initial = noise::ik_initial_state("Noise_IK_25519_ChaChaPoly_BLAKE2b", noise::NameMode::padded, prologue,
                                          resp_public);
    }

    nlohmann::json v;
    std::vector<std::uint8_t> prologue;
    crypto::SecretKey resp_static;
    crypto::Key32 resp_public{};
    noise::SymmetricState initial;
};

// Runs the whole exchange in the order the transcript requires: write and read the first message,
// write and read the second, then split. Each step feeds the hash and keys of the next, so the
// published bytes match only if all earlier steps did.
TEST_F(NoiseVector, BothRolesReproduceTheHandshakeAndSplit) {
    ASSERT_EQ(crypto::x25519_public_key(resp_static), resp_public);
    noise::IkInitiator initiator(initial, secret_from(v["init_static"]), resp_public);
    noise::IkResponder responder(initial, resp_static);

    // -> e, es, s, ss
    const auto payload1 = unhex(v["messages"][0]["payload"]);
    std::vector<std::uint8_t> msg1(noise::message1_len(payload1.size()));
    // The ephemeral key is passed in rather than generated, which makes the ciphertext comparable
    // with the published one.
    ASSERT_TRUE(initiator.write_message1(secret_from(v["init_ephemeral"]), payload1, msg1));
    EXPECT_EQ(hex(msg1), v["messages"][0]["ciphertext"]);

    std::vector<std::uint8_t> got1(payload1.size());
    ASSERT_TRUE(responder.read_message1(msg1, got1));
    EXPECT_EQ(got1, payload1);
    EXPECT_EQ(responder.remote_static(), crypto::x25519_public_key(secret_from(v["init_static"])));
    // Comparing the states between the messages narrows down a fault: a difference here lies in
    // the first message, not the second.
    EXPECT_EQ(initiator.state().handshake_hash(), responder.state().handshake_hash());
    EXPECT_TRUE(crypto::equal_ct(initiator.state().chaining_key().span(), responder.state().chaining_key().span()));

    // <- e, ee, se
    const auto payload2 = unhex(v["messages"][1]["payload"]);
    std::vector<std::uint8_t> msg2(noise::message2_len(payload2.size()));
    ASSERT_TRUE(responder.write_message2(secret_from(v["resp_ephemeral"]), payload2, msg2));
    EXPECT_EQ(hex(msg2), v["messages"][1]["ciphertext"]);

    std::vector<std::uint8_t> got2(payload2.size());
    ASSERT_TRUE(initiator.read_message2(msg2, got2));
    EXPECT_EQ(got2, payload2);
    EXPECT_EQ(hex(initiator.state().handshake_hash()), v["handshake_hash"]);
    EXPECT_EQ(hex(responder.state().handshake_hash()), v["handshake_hash"]);

    // Split: the vector's first transport messages decrypt with the derived keys.
    crypto::SecretKey i_send, i_recv, r_send, r_recv;
    // Each role receives its sending key first, so split must order the keys by role: the
    // initiator's first key is the responder's second.
    initiator.split(i_send, i_recv);
    responder.split(r_send, r_recv);
    EXPECT_TRUE(crypto::equal_ct(i_send.span(), r_recv.span()));
    EXPECT_TRUE(crypto::equal_ct(i_recv.span(), r_send.span()));
    // Message 2 goes from initiator to responder and message 3 the other way. Each is the first
    // under its own key, so both use counter 0.
    EXPECT_EQ(noise_transport_open(r_recv, 0, unhex(v["messages"][2]["ciphertext"])),
              unhex(v["messages"][2]["payload"]));
    EXPECT_EQ(noise_transport_open(i_recv, 0, unhex(v["messages"][3]["ciphertext"])),
              unhex(v["messages"][3]["payload"]));
}

// The first message holds the ephemeral key in bytes 0 to 31, the sealed static key in 32 to 79,
// and the sealed payload after that; offsets 5, 40 and the last byte hit one region each. The
// ephemeral key has no tag of its own, but changing it alters the shared secret and the
// transcript, so opening the static key fails.
TEST_F(NoiseVector, ResponderRefusesTamperedFirstMessage) {
    noise::IkInitiator initiator(initial, secret_from(v["init_static"]), resp_public);
    const auto payload = unhex(v["messages"][0]["payload"]);
    std::vector<std::uint8_t> msg1(noise::message1_len(payload.size()));
    ASSERT_TRUE(initiator.write_message1(secret_from(v["init_ephemeral"]), payload, msg1));

    // One flipped bit in each region: ephemeral key, encrypted static key, encrypted payload.
    for (const std::size_t at : {std::size_t{5}, std::size_t{40}, msg1.size() - 1}) {
        auto bad = msg1;
        bad[at] ^= 0x01;
        // A new responder for each case, so no attempt starts from the state left by the one
        // before.
        noise::IkResponder responder(initial, resp_static);
        std::vector<std::uint8_t> got(payload.size());
        const auto st = responder.read_message1(bad, got);
        ASSERT_FALSE(st) << "offset " << at;
        EXPECT_EQ(st.error().kind, ProtocolErrorKind::AuthFailed);
    }
}

TEST(NoiseNameMode, HashedAndPaddedStartsDiffer) {
    ASSERT_TRUE(crypto::crypto_init());
    const std::string name = "Noise_IK_25519_ChaChaPoly_BLAKE2b";
    noise::SymmetricState padded, hashed;
    padded.initialize(name, noise::NameMode::padded);
    hashed.initialize(name, noise::NameMode::hashed);

    // The name has 33 characters and the hash 64 bytes, so the padded form is the name followed by
    // 31 zeros, supplied by the zero-initialised digest.
    crypto::Digest64 expect_padded{};
    std::copy(name.begin(), name.end(), expect_padded.begin());
    EXPECT_EQ(padded.handshake_hash(), expect_padded);

    crypto::Digest64 expect_hashed{};
    ASSERT_TRUE(crypto::blake2b(expect_hashed, crypto::as_bytes(name)));
    EXPECT_EQ(hashed.handshake_hash(), expect_hashed);
    // The chaining key starts out equal to the handshake hash.
    EXPECT_TRUE(crypto::equal_ct(hashed.chaining_key().span(), expect_hashed));
}

// These points have small order: X25519 with any of them gives an all-zero secret whatever the
// server's private key is, so the result would not depend on that key at all. The third string is
// p + 1 in little-endian form, a second encoding of the value 1, which a comparison with the bytes
// of 1 would miss.
TEST(NoiseKeys, ResponderRefusesSmallOrderEphemeral) {
    ASSERT_TRUE(crypto::crypto_init());
    crypto::SecretKey server_static(std::vector<std::uint8_t>(32, 7));
    const auto initial = noise::ik_initial_state("x", noise::NameMode::hashed, {}, crypto::x25519_public_key(server_static));
    // Encodings of 0, 1 and p + 1 in the ephemeral slot.
    const std::vector<std::string> bad_keys = {
        std::string(64, '0'),
        "01" + std::string(62, '0'),
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const auto& k : bad_keys) {
        // With an empty payload the message is 32 + 48 + 16 = 96 bytes; only the first 32 are set,
        // and the rest stay zero.
        std::vector<std::uint8_t> msg(noise::message1_len(0), 0);
        const auto key = unhex(k);
        std::copy(key.begin(), key.end(), msg.begin());
        noise::IkResponder responder(initial, server_static);
        std::vector<std::uint8_t> payload;
        const auto st = responder.read_message1(msg, payload);
        ASSERT_FALSE(st) << k;
        EXPECT_EQ(st.error().kind, ProtocolErrorKind::AuthFailed);
    }
}

}  // namespace
}  // namespace mirantel
