// The client's own checks: transport packets from the server and cookie handling without a
// pending handshake.
#include <gtest/gtest.h>

#include "proto/client.h"

namespace mirantel {
namespace {

// Skips the handshake and sets up both ends by hand. The server's send key equals the client's
// receive key and both use one cid, so packets sealed with server open in client.
class ClientSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::crypto_init());
        client.cid = client.keys.cid = server.cid = 0x01020304;
        for (std::size_t i = 0; i < 32; ++i) server.send_key[i] = client.keys.recv_key[i] = static_cast<std::uint8_t>(i);
    }
    ClientSession client;
    SessionKeys server;
};

TEST_F(ClientSessionTest, OpensServerPacketsAndChecksTheHeader) {
    PacketBytes p;
    const std::uint8_t probe[1] = {0x01};
    ASSERT_TRUE(seal_transport(server, OuterType::Keepalive, probe, p));
    std::array<std::uint8_t, 1> plain{};

    struct Row {
        const char* name;
        std::size_t at;
        std::uint8_t xor_with;
    };
    // Each row flips bits in one header byte of a fresh copy: byte 0 is the type, byte 1 is
    // reserved and byte 5 belongs to the cid.
    for (const Row& r : {Row{"reserved byte", 1, 1}, Row{"cid", 5, 1}, Row{"type", 0, 0x40}}) {
        PacketBytes bad(p.span());
        bad.resize(p.size())[r.at] ^= r.xor_with;
        const auto opened = client.open(bad.span(), plain);
        ASSERT_FALSE(opened) << r.name;
        EXPECT_EQ(opened.error().kind, ProtocolErrorKind::InvalidWire) << r.name;
    }
    EXPECT_FALSE(client.open(p.span().first(25), std::span(plain).first(0)));

    // The untouched packet must still open after the altered copies failed, so a refused packet
    // may not use up its counter. Only the second opening of the same packet is a replay.
    const auto opened = client.open(p.span(), plain);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, OuterType::Keepalive);
    EXPECT_EQ(plain[0], 0x01);
    EXPECT_EQ(client.open(p.span(), plain).error().kind, ProtocolErrorKind::ReplayDetected);
}

TEST(ClientHandshakeState, NothingIsAcceptedBeforeAnInit) {
    ASSERT_TRUE(crypto::crypto_init());
    crypto::SecretKey s;
    s[0] = 1;
    ClientHandshake hs(s, crypto::x25519_public_key(s));
    // The type byte is the right one for a cookie reply, so what is wrong is the call order: no
    // init has been made yet.
    std::array<std::uint8_t, 51> reply{};
    reply[0] = 3;
    EXPECT_EQ(hs.accept_cookie_reply(reply).error().kind, ProtocolErrorKind::InvalidInput);
    std::array<std::uint8_t, 94> response{};
    response[0] = 2;
    EXPECT_EQ(hs.read_response(response).error().kind, ProtocolErrorKind::InvalidInput);
    EXPECT_TRUE(hs.make_init(1)) << "draws its ephemeral key from the OS";
}

}  // namespace
}  // namespace mirantel
