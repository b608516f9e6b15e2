// Outer type parsing, the error vocabulary's text form and the transport header layout.
#include <gtest/gtest.h>

#include "proto/wire.h"

namespace mirantel {
namespace {

TEST(OuterType, EveryByteMapsToItsTypeOrInvalidWire) {
    const std::vector<std::pair<std::uint8_t, OuterType>> known = {
        {1, OuterType::HandshakeInit}, {2, OuterType::HandshakeResponse}, {3, OuterType::CookieReply},
        {4, OuterType::Keepalive},     {16, OuterType::Voice},            {18, OuterType::LinkFeedback},
        {32, OuterType::Control},
    };
    // The index is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
    // The seven listed values must parse, and the other 249 must fail.
    for (int b = 0; b < 256; ++b) {
        const auto r = parse_outer_type(static_cast<std::uint8_t>(b));
        const auto it = std::find_if(known.begin(), known.end(), [b](const auto& k) { return k.first == b; });
        if (it != known.end()) {
            // ASSERT is needed in both branches: the next line reads the value of a success here
            // and the error of a failure below.
            ASSERT_TRUE(r) << b;
            EXPECT_EQ(*r, it->second);
        } else {
            ASSERT_FALSE(r) << b;
            EXPECT_EQ(to_string(r.error()), "InvalidWire(\"unknown outer packet type\")");
        }
    }
}

TEST(ProtocolErrorText, EveryKindHasItsForm) {
    // Kinds made with a text print it in quotes and brackets, an epoch conflict prints its number,
    // and the rest print their name alone. The largest 64-bit epoch is there because a signed
    // conversion would print it as -1.
    const std::vector<std::pair<ProtocolError, std::string>> rows = {
        {ProtocolError::invalid_input("outer packet exceeds 1280 B MTU cap"),
         "InvalidInput(\"outer packet exceeds 1280 B MTU cap\")"},
        {ProtocolError::invalid_name("name must not be empty"), "InvalidName(\"name must not be empty\")"},
        {ProtocolError::invalid_wire("x"), "InvalidWire(\"x\")"},
        {ProtocolError::of(ProtocolErrorKind::AuthFailed), "AuthFailed"},
        {ProtocolError::of(ProtocolErrorKind::ReplayDetected), "ReplayDetected"},
        {ProtocolError::of(ProtocolErrorKind::KeyExpired), "KeyExpired"},
        {ProtocolError::of(ProtocolErrorKind::RatchetSkipExceeded), "RatchetSkipExceeded"},
        {ProtocolError::of(ProtocolErrorKind::RoomFull), "RoomFull"},
        {ProtocolError::of(ProtocolErrorKind::RevokedMember), "RevokedMember"},
        {ProtocolError::epoch_conflict(7), "EpochConflict { current: 7 }"},
        {ProtocolError::epoch_conflict(18446744073709551615ull), "EpochConflict { current: 18446744073709551615 }"},
        {ProtocolError::of(ProtocolErrorKind::Unauthorized), "Unauthorized"},
        {ProtocolError::of(ProtocolErrorKind::CryptoFailure), "CryptoFailure"},
    };
    for (const auto& [error, text] : rows) EXPECT_EQ(to_string(error), text);
}

TEST(ProtocolErrorText, EqualityComparesPayloads) {
    EXPECT_EQ(ProtocolError::invalid_wire("a"), ProtocolError::invalid_wire("a"));
    // Same kind, different text: comparing the kinds alone would call these equal.
    EXPECT_NE(ProtocolError::invalid_wire("a"), ProtocolError::invalid_wire("b"));
    EXPECT_NE(ProtocolError::epoch_conflict(1), ProtocolError::epoch_conflict(2));
    EXPECT_NE(ProtocolError::of(ProtocolErrorKind::AuthFailed), ProtocolError::of(ProtocolErrorKind::KeyExpired));
}

TEST(TransportHeader, BigEndianFieldsAtTheirOffsets) {
    std::array<std::uint8_t, 12> bytes{};
    // The filler shows how far the write goes: the header takes bytes 0 to 9, and the last two
    // must keep 0xCC.
    bytes.fill(0xCC);
    // Type and reserved take one byte each, then the connection id starts at offset 2 and the
    // counter at offset 6. Every byte of the two numbers is different, so a wrong byte order or
    // offset shows.
    write_transport_header(bytes, {16, 0, 0x01020304, 0xA0B0C0D0});
    const std::array<std::uint8_t, 12> expected = {16, 0, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0xCC, 0xCC};
    EXPECT_EQ(bytes, expected);
    const auto h = read_transport_header(bytes);
    EXPECT_EQ(h.type, 16);
    EXPECT_EQ(h.reserved, 0);
    EXPECT_EQ(h.cid, 0x01020304u);
    EXPECT_EQ(h.counter, 0xA0B0C0D0u);
}

TEST(PacketBytes, NeverHoldsMoreThanTheMtuCap) {
    std::vector<std::uint8_t> big(1500, 7);
    // The 1500 bytes are cut to the cap without an error, so a caller that must not lose data has
    // to check the length first.
    PacketBytes p(big);
    EXPECT_EQ(p.size(), mtu_cap);
    // A resize above the cap is cut in the same way: 5000 gives mtu_cap.
    EXPECT_EQ(p.resize(5000).size(), mtu_cap);
    EXPECT_EQ(p.resize(3).size(), 3u);
    // Shrinking keeps the bytes at the front.
    EXPECT_EQ(p[2], 7);
}

}  // namespace
}  // namespace mirantel
