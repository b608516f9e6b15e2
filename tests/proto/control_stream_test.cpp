// One session's control messages both ways: message ids, cutting, reassembly and decoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "proto/control_stream.h"

namespace mirantel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = ControlReceived::Kind;
constexpr std::int64_t t0 = 5'000'000;

// The blob length steers the encoded size and so the number of fragments: 4000 bytes plus the
// other fields need four fragments of up to 1100 data bytes.
Commit commit_of_size(std::size_t blob) {
    Commit c;
    c.room_id.fill(3);
    c.epoch = 9;
    c.roster.push_back(RosterEntry{});
    c.member_sigs.push_back(MemberSignature{});
    c.profile_blob.assign(blob, 0x5A);
    return c;
}

// Bytes 1 to 4 after the marker hold the id, high byte first. This holds for fragments only; a
// message that fits in one plaintext has no such header.
std::uint32_t msg_id_of(const Bytes& fragment) { return load_be32(fragment.data() + 1); }

TEST(ControlStream, EveryMessageTakesTheNextIdAndTheWrapSkipsZero) {
    // Starts two ids below the wrap, so the third message meets it: 0xFFFFFFFE, 0xFFFFFFFF, then
    // 1.
    ControlStream stream(0xFFFFFFFEu);
    const ControlMessage small = LeaveRoom{};
    const ControlMessage large = commit_of_size(4000);
    const struct {
        const ControlMessage* message;
        std::uint32_t id_before;
        std::size_t plaintexts;
    } rows[] = {
        {&large, 0xFFFFFFFEu, 4},
        {&small, 0xFFFFFFFFu, 1},   // one packet, still an id
        {&large, 1, 4},             // 0 is skipped
        {&large, 2, 4},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(stream.next_msg_id(), row.id_before);
        const auto cut = stream.cut(*row.message);
        ASSERT_TRUE(cut);
        ASSERT_EQ(cut->size(), row.plaintexts);
        // A single plaintext carries no id to read; that it used one up shows in id_before of the
        // next row.
        if (row.plaintexts > 1) {
            for (const Bytes& f : *cut) EXPECT_EQ(msg_id_of(f), row.id_before);
        }
    }
    // A starting value of 0 is skipped just as it is at the wrap.
    EXPECT_EQ(ControlStream(0).next_msg_id(), 1u);
}

TEST(ControlStream, MessageThatCannotBeEncodedTakesNoId) {
    ControlStream stream;
    FloorQueued bad;
    // 17 is outside the accepted queue positions, so encoding fails before an id is taken and the
    // next id is still 1.
    bad.queue_position = 17;
    const auto cut = stream.cut(bad);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), ProtocolError::invalid_input("floor queue position out of bounds"));
    EXPECT_EQ(stream.next_msg_id(), 1u);
}

TEST(ControlStream, WhatOneEndCutsTheOtherReadsBack) {
    for (const ControlMessage& message : {ControlMessage{FloorRequest{{}, 1}}, ControlMessage{commit_of_size(8192)}}) {
        // Separate sender and receiver, new for each message, so nothing carries over between the
        // two cases.
        ControlStream out, in;
        const auto cut = out.cut(message);
        ASSERT_TRUE(cut);
        for (std::size_t i = 0; i < cut->size(); ++i) {
            // Only the last plaintext yields the message; a short message has a single plaintext,
            // which is also its last.
            const ControlReceived r = in.receive((*cut)[i], t0);
            if (i + 1 < cut->size()) {
                EXPECT_EQ(r.kind, Kind::incomplete);
            } else {
                ASSERT_EQ(r.kind, Kind::message);
                EXPECT_EQ(r.message, message);
            }
        }
        // A finished message must give up its reassembly entry.
        EXPECT_EQ(in.reassembly().partial_count(), 0u);
    }
}

TEST(ControlStream, ReassemblyAndDecodingErrorsAreErrors) {
    Bytes bad_priority = {static_cast<std::uint8_t>(ControlType::FloorRequest)};
    bad_priority.resize(34, 0);
    // Byte 33 is the last of the 34 and holds the priority, for which 2 is refused.
    bad_priority[33] = 2;
    Bytes trailing = bad_priority;
    // The priority is valid here, which leaves the extra byte as the one reason for the error.
    trailing[33] = 1;
    trailing.push_back(0);
    const struct {
        const char* name;
        Bytes plaintext;
    } rows[] = {
        {"empty", {}},
        {"fragment header only", {0xFE, 0, 0, 0, 1, 0, 2}},
        {"priority 2", bad_priority},
        {"trailing byte", trailing},
        {"unknown type", {6}},
    };
    for (const auto& row : rows) {
        ControlStream stream;
        EXPECT_EQ(stream.receive(row.plaintext, t0).kind, Kind::error) << row.name;
    }
}

}  // namespace
}  // namespace mirantel
