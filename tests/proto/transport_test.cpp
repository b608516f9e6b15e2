// Sealing and opening transport packets: sizes, the counter limit, the big-endian nonce and
// the window changing only for authentic packets.
#include <gtest/gtest.h>

#include "proto/transport.h"

namespace mirantel {
namespace {

// Client and server are the two ends of one session: same connection id, and each end's send key
// is the other's receive key. The server starts with an empty window, and every packet it opens
// changes that window for the rest of the test.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::crypto_init());
        // The two keys differ in every byte, so using the wrong direction's key cannot go
        // unnoticed.
        for (std::size_t i = 0; i < 32; ++i) {
            client.send_key[i] = static_cast<std::uint8_t>(i);
            client.recv_key[i] = static_cast<std::uint8_t>(100 + i);
        }
        client.cid = server.cid = 0xCAFEF00D;
        server.recv_key = client.send_key;
        server.send_key = client.recv_key;
    }

    // Sets the client's counter before sealing, so a test can jump ahead or go back; sealing then
    // leaves it at counter + 1.
    PacketBytes seal_at(std::uint64_t counter, std::size_t len = 4) {
        client.send_counter = counter;
        PacketBytes p;
        EXPECT_TRUE(seal_transport(client, OuterType::Voice, std::vector<std::uint8_t>(len, 9), p));
        return p;
    }

    // The packet must be at least transport_overhead bytes long, or the subtraction wraps round.
    // The error is dropped, so tests that need the reason call open_transport themselves.
    bool open(const PacketBytes& p) {
        std::vector<std::uint8_t> plain(p.size() - transport_overhead);
        return static_cast<bool>(open_transport(server, p.span(), plain));
    }

    SessionKeys client, server;
};

TEST_F(TransportTest, RoundTripLayoutAndNonce) {
    const std::vector<std::uint8_t> msg = {'h', 'e', 'l', 'l', 'o'};
    client.send_counter = 0x1'0000'0002ull;
    PacketBytes p;
    ASSERT_TRUE(seal_transport(client, OuterType::Control, msg, p));
    // The 26 bytes are the 10-byte header and a 16-byte tag.
    ASSERT_EQ(p.size(), msg.size() + 26);
    EXPECT_EQ(client.send_counter, 0x1'0000'0003ull);
    const auto h = read_transport_header(p.span());
    EXPECT_EQ(h.type, 32);
    EXPECT_EQ(h.reserved, 0);
    EXPECT_EQ(h.cid, 0xCAFEF00Du);
    // The header carries just the low 32 bits: 0x1'0000'0002 goes out as 2.
    EXPECT_EQ(h.counter, 2u);

    // The nonce is 4 zero bytes and the full counter big-endian; the header is the AD.
    const std::array<std::uint8_t, 12> nonce = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
    EXPECT_EQ(transport_nonce(0x1'0000'0002ull), nonce);
    std::vector<std::uint8_t> direct(msg.size());
    EXPECT_TRUE(crypto::aead_open(direct, client.send_key, nonce, p.span().first(10), p.span().subspan(10)));
    EXPECT_EQ(direct, msg);

    // A receiver that has seen nothing takes the 32 header bits as the whole counter, so this
    // packet cannot open there; one sealed at a small counter does.
    std::vector<std::uint8_t> plain(msg.size());
    EXPECT_FALSE(open_transport(server, p.span(), plain));
    client.send_counter = 2;
    ASSERT_TRUE(seal_transport(client, OuterType::Control, msg, p));
    ASSERT_TRUE(open_transport(server, p.span(), plain));
    EXPECT_EQ(plain, msg);
}

TEST_F(TransportTest, SizeLimit) {
    PacketBytes p;
    // 1254 + 26 is exactly 1280, the largest packet; one more byte must be refused.
    ASSERT_TRUE(seal_transport(client, OuterType::Voice, std::vector<std::uint8_t>(1254), p));
    EXPECT_EQ(p.size(), 1280u);
    const auto counter = client.send_counter;
    const auto st = seal_transport(client, OuterType::Voice, std::vector<std::uint8_t>(1255), p);
    ASSERT_FALSE(st);
    EXPECT_EQ(to_string(st.error()), "InvalidInput(\"outer packet exceeds 1280 B MTU cap\")");
    EXPECT_EQ(client.send_counter, counter) << "a refused plaintext consumes no counter";
}

TEST_F(TransportTest, CounterLimit) {
    // The last usable counter is one below the limit. Its low half is 0xFFFFFFFF, so the limit
    // itself is a multiple of 2^32.
    client.send_counter = max_send_counter - 1;
    PacketBytes p;
    ASSERT_TRUE(seal_transport(client, OuterType::Keepalive, {}, p));
    EXPECT_EQ(read_transport_header(p.span()).counter, 0xFFFFFFFFu);
    // The second try shows that a refusal does not move the counter, which would otherwise wrap in
    // time and repeat a nonce.
    for (int i = 0; i < 2; ++i) {
        const auto st = seal_transport(client, OuterType::Keepalive, {}, p);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind, ProtocolErrorKind::KeyExpired);
    }
    EXPECT_EQ(client.send_counter, max_send_counter);
}

TEST_F(TransportTest, ForgeryLeavesWindowUntouched) {
    auto good = seal_at(5, 8);
    PacketBytes bad(good.span());
    // Byte 11 lies just behind the 10-byte header, in the ciphertext, so the header and its
    // counter of 5 remain as they were.
    bad.resize(good.size())[11] ^= 0x40;
    std::vector<std::uint8_t> plain(8);
    const auto st = open_transport(server, bad.span(), plain);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ProtocolErrorKind::AuthFailed);
    // Had the forgery marked counter 5 as seen, the real packet opened next would be taken for a
    // replay.
    EXPECT_FALSE(server.rx.seen());
    EXPECT_TRUE(open(good));
    const auto again = open_transport(server, good.span(), plain);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ProtocolErrorKind::ReplayDetected);
}

TEST_F(TransportTest, CounterRebuiltAcrossThe32BitBoundary) {
    ASSERT_TRUE(open(seal_at(0xFFFF'FFF0ull)));
    // The candidates are 5 and 2^32 + 5; the second is only 21 above the highest counter seen, so
    // it is chosen.
    ASSERT_TRUE(open(seal_at(0x1'0000'0005ull)));   // header 5 read as 2^32 + 5
    EXPECT_EQ(server.rx.highest(), 0x1'0000'0005ull);
    // This counter is 7 below the highest and has not been used, so a late packet from before the
    // boundary still opens.
    EXPECT_TRUE(open(seal_at(0xFFFF'FFFEull)));     // header 0xFFFFFFFE read as just below
    EXPECT_FALSE(open(seal_at(0xFFFF'FFF0ull)));    // replay of the first
}

}  // namespace
}  // namespace mirantel
