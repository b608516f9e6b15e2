// Control messages: every type's layout, round trips, the encoder's caps and the decoder's rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proto/control.h"

namespace mirantel {
namespace {

RoomId room(std::uint8_t fill) {
    RoomId id;
    id.fill(fill);
    return id;
}

// Fills an array with v, v + 1 and so on, wrapping at 256. The first byte is v itself, which lets
// the offset tests find a field by one byte, and the rising values expose a field that is shifted
// or reversed.
template <class A>
A filled(std::uint8_t v) {
    A a;
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(v + i);
    return a;
}

// Builds a commit with n roster entries, n member signatures, r revoked keys and a profile blob of
// d bytes. The signatures are mere fill patterns, so the result suits codec tests but would not
// verify. Roster ids start at 1 and only the first entry has the admin flag.
Commit sample_commit(std::size_t n, std::size_t r, std::size_t d) {
    Commit c;
    c.room_id = room(7);
    c.epoch = 0x0102030405060708ull;
    c.commit_key = filled<crypto::Key32>(1);
    c.commit_dh_key = filled<crypto::Key32>(2);
    c.prev_transcript = filled<crypto::Digest32>(3);
    for (std::size_t i = 0; i < n; ++i) {
        c.roster.push_back({static_cast<std::uint16_t>(i + 1), filled<crypto::Key32>(static_cast<std::uint8_t>(i)),
                            filled<crypto::Key32>(static_cast<std::uint8_t>(100 + i)),
                            static_cast<std::uint8_t>(i == 0)});
        c.member_sigs.push_back({static_cast<std::uint16_t>(i + 1), filled<crypto::Signature>(static_cast<std::uint8_t>(i)),
                                 filled<std::array<std::uint8_t, 16>>(static_cast<std::uint8_t>(i))});
    }
    for (std::size_t i = 0; i < r; ++i) {
        // The index is spread over two bytes so that more than 256 keys stay distinct: i = 256
        // gives 1, 0 where i = 0 gives 0, 0.
        crypto::Key32 k{};
        k[0] = static_cast<std::uint8_t>(i >> 8);
        k[1] = static_cast<std::uint8_t>(i);
        c.revoked.push_back(k);
    }
    c.profile_blob.assign(d, 0x5A);
    c.commit_sig = filled<crypto::Signature>(9);
    return c;
}

// The encoded length is 196 + m: 1 type byte, 32 for the room, 1 for link_mode, three keys of 32,
// a signature of 64 and a 2-byte length before the meta bytes.
JoinRequest sample_join(std::size_t m) {
    JoinRequest j;
    j.room_id = room(1);
    j.link_mode = 3;
    j.signing_key = filled<crypto::Key32>(10);
    j.noise_key = filled<crypto::Key32>(20);
    j.join_key = filled<crypto::Key32>(30);
    j.join_sig = filled<crypto::Signature>(40);
    j.enc_join_meta.assign(m, 0xA5);
    return j;
}

// The encoded length is 81 + m. The 2-byte length sits at 63, the payload starts at 65 and the
// 16-byte tail comes last.
ProfileUpdate sample_profile(std::size_t m) {
    ProfileUpdate p;
    p.room_id = room(9);
    p.field_a = 0x1112131415161718ull;
    p.field_b = 0x2122;
    p.field_c = 0x3132333435363738ull;
    p.field_d = filled<std::array<std::uint8_t, 12>>(0x40);
    p.payload.assign(m, 0x77);
    p.tail = filled<std::array<std::uint8_t, 16>>(0x50);
    return p;
}

// A refused message is recorded as a failure and yields an empty vector, so the calling test goes
// on.
std::vector<std::uint8_t> encoded(const ControlMessage& m) {
    auto bytes = encode_control(m);
    EXPECT_TRUE(bytes) << (bytes ? "" : to_string(bytes.error()));
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

TEST(ControlCodec, EveryTypeRoundTripsAtItsLength) {
    struct Row {
        std::string name;
        ControlMessage message;
        ControlType type;
        std::size_t length;
    };
    // The lengths are written out as numbers where possible, so a layout change fails here even if
    // encoder and decoder change together. The largest commit adds up as 138 + 128 * 67 + 2 + 256
    // * 32 + 1 + 128 * 82 + 2 + 8192 + 64 = 35663. An idle room state is as long as one with a
    // holder, since the holder fields are sent as zeros.
    const std::vector<Row> rows = {
        {"join, no meta", sample_join(0), ControlType::JoinRequest, 196},
        {"join, 256 meta", sample_join(256), ControlType::JoinRequest, 452},
        {"room state, holder", RoomState{room(2), 2, 77, 5, filled<RoomNonce>(8), true, 0xDEADBEEF, 12},
         ControlType::RoomState, 73},
        {"room state, idle", RoomState{room(2), 1, 0, 1, filled<RoomNonce>(8), false, 0, 0}, ControlType::RoomState, 73},
        {"commit, smallest", sample_commit(1, 0, 48), ControlType::Commit, commit_len(1, 0, 48)},
        {"commit, largest", sample_commit(128, 256, 8192), ControlType::Commit, 35663},
        {"epoch conflict", EpochConflictNotice{room(3), ~0ull}, ControlType::EpochConflictNotice, 41},
        {"leave", LeaveRoom{room(4)}, ControlType::LeaveRoom, 33},
        {"floor request", FloorRequest{room(5), 1}, ControlType::FloorRequest, 34},
        {"floor release", FloorRelease{room(5)}, ControlType::FloorRelease, 33},
        {"floor granted", FloorGranted{room(5), 0x01020304, 0x0A0B0C0D0E0F1011ull, 60000}, ControlType::FloorGranted, 49},
        {"floor denied", FloorDenied{room(5), 7, 0}, ControlType::FloorDenied, 45},
        {"floor ended", FloorEnded{room(5), 3, EndReason::left}, ControlType::FloorEnded, 42},
        {"floor queued", FloorQueued{room(5), 9, 4, 16}, ControlType::FloorQueued, 47},
        {"profile, empty", sample_profile(0), ControlType::ProfileUpdate, 81},
        {"profile, 256", sample_profile(256), ControlType::ProfileUpdate, 337},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(control_type(row.message), row.type);
        const auto bytes = encoded(row.message);
        // This must be fatal, because the next check reads bytes[0].
        ASSERT_EQ(bytes.size(), row.length);
        EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(row.type));
        const auto back = decode_control(bytes);
        ASSERT_TRUE(back) << to_string(back.error());
        EXPECT_EQ(*back, row.message);
        // Encoding the decoded message again must give the same bytes, so decoding loses nothing
        // that the encoder writes.
        EXPECT_EQ(encoded(*back), bytes);
    }
}

// A round trip alone would pass if encoder and decoder swapped the same two fields. These fixed
// offsets catch that.
TEST(ControlCodec, FieldsSitAtTheirOffsets) {
    const auto join = encoded(sample_join(2));
    EXPECT_EQ(join[33], 3);                             // link_mode
    EXPECT_EQ(join[34], 10);                            // signing_key
    EXPECT_EQ(join[66], 20);                            // noise_key
    EXPECT_EQ(join[98], 30);                            // join_key
    EXPECT_EQ(join[130], 40);                           // join_sig
    EXPECT_EQ(join[194], 0);                            // m, big-endian
    EXPECT_EQ(join[195], 2);

    const auto state = encoded(RoomState{room(2), 2, 0x0102030405060708ull, 0x0A0B, filled<RoomNonce>(0x60), true,
                                         0xC0C1C2C3, 0xD0D1D2D3D4D5D6D7ull});
    // The first and last bytes of the 8-byte value show that numbers are big-endian: 0x01 at 34
    // and 0x08 at 41.
    EXPECT_EQ(state[34], 0x01);
    EXPECT_EQ(state[41], 0x08);
    EXPECT_EQ(state[42], 0x0A);
    EXPECT_EQ(state[44], 0x60);
    EXPECT_EQ(state[60], 1);
    EXPECT_EQ(state[61], 0xC0);
    EXPECT_EQ(state[65], 0xD0);
    EXPECT_EQ(state[72], 0xD7);

    const Commit c = sample_commit(2, 1, 48);
    const auto commit = encoded(c);
    EXPECT_EQ(commit[41], 1);                           // commit_key
    EXPECT_EQ(commit[73], 2);                           // commit_dh_key
    EXPECT_EQ(commit[105], 3);                          // prev_transcript
    EXPECT_EQ(commit[137], 2);                          // n
    EXPECT_EQ(commit[138 + 1], 1);                      // first roster_id, low byte
    // From here the offsets depend on the counts. With two roster entries of 67 bytes,
    // after_roster is 138 + 134 = 272. The 2-byte r and one revoked key put c at 306, and two
    // member signatures of 82 bytes put d at 306 + 1 + 164 = 471.
    const std::size_t after_roster = 138 + 2 * roster_entry_len;
    EXPECT_EQ(commit[after_roster + 1], 1);             // r
    const std::size_t c_at = after_roster + 2 + 32;
    EXPECT_EQ(commit[c_at], 2);                         // c
    const std::size_t d_at = c_at + 1 + 2 * member_signature_len;
    EXPECT_EQ(commit[d_at + 1], 48);                    // d
    EXPECT_EQ(commit.size(), d_at + 2 + 48 + 64);
}

TEST(ControlCodec, EncoderRefusesWhatExceedsItsCaps) {
    // Only the signature list is over the cap here; the roster keeps one entry, so the refusal
    // cannot come from n.
    Commit too_many_sigs = sample_commit(1, 0, 48);
    too_many_sigs.member_sigs.resize(129);
    const std::vector<std::pair<ControlMessage, std::string>> rows = {
        {sample_join(257), "enc_join_meta > 256 bytes"},
        {sample_commit(129, 0, 48), "commit exceeds caps"},
        {sample_commit(1, 257, 48), "commit exceeds caps"},
        {too_many_sigs, "commit exceeds caps"},
        {sample_commit(1, 0, 8193), "commit exceeds caps"},
        {FloorQueued{room(1), 1, 1, 0}, "floor queue position out of bounds"},
        {FloorQueued{room(1), 1, 1, 17}, "floor queue position out of bounds"},
        {sample_profile(257), "profile update too large"},
    };
    for (const auto& [message, text] : rows) {
        const auto r = encode_control(message);
        ASSERT_FALSE(r) << text;
        // The whole error is compared, kind as well as text. The encoder reports invalid_input,
        // while the decoder reports invalid_wire for bad bytes.
        EXPECT_EQ(r.error(), ProtocolError::invalid_input(text.c_str())) << to_string(r.error());
    }
    // Lower bounds are the decoder's business.
    EXPECT_TRUE(encode_control(sample_commit(0, 0, 0)));
}

TEST(ControlCodec, DecoderRefusesBrokenRules) {
    using Patch = std::function<void(std::vector<std::uint8_t>&)>;
    // Each row starts from a message that encodes properly and then breaks one rule in its bytes,
    // so the expected error can be traced to that rule.
    struct Row {
        std::string name;
        ControlMessage base;
        Patch patch;
        const char* error;
    };
    const char* eof = "unexpected EOF in control msg";
    const char* range = "control field out of range";
    const char* trailing = "trailing bytes in control msg";
    // With one roster entry and no revoked keys, c_at is 138 + 67 + 2 = 207 and d_at is 207 + 1 +
    // 82 = 290. Both hold only for sample_commit(1, 0, d); a base with other counts needs its own
    // offsets.
    const std::size_t c_at = 138 + roster_entry_len + 2;   // sample_commit(1, 0, d)
    const std::size_t d_at = c_at + 1 + member_signature_len;
    // Lengths are patched byte by byte: 1, 1 is 257 and 0x20, 0x01 is 8193. The join and profile
    // rows with m = 257 also grow the buffer to its full size, so only the range rule can fail.
    // The rows for n = 129, r = 257 and d = 8193 keep the short buffer and still expect the range
    // error, so the decoder must check a count before it reads what the count announces. The cut
    // at 150 falls inside the first roster entry, which spans 138 to 204.
    const std::vector<Row> rows = {
        {"link_mode 0", sample_join(0), [](auto& b) { b[33] = 0; }, range},
        {"link_mode 4", sample_join(0), [](auto& b) { b[33] = 4; }, range},
        {"m = 257", sample_join(0), [](auto& b) { b[194] = 1; b[195] = 1; b.resize(196 + 257); }, range},
        {"m past the end", sample_join(3), [](auto& b) { b.pop_back(); }, eof},
        {"join trailing byte", sample_join(0), [](auto& b) { b.push_back(0); }, trailing},
        {"priority 2", FloorRequest{room(1), 0}, [](auto& b) { b[33] = 2; }, range},
        {"floor request trailing byte", FloorRequest{room(1), 0}, [](auto& b) { b.push_back(0); }, trailing},
        {"floor request short", FloorRequest{room(1), 0}, [](auto& b) { b.pop_back(); }, eof},
        {"holder flag 2", RoomState{room(1), 1, 0, 1, {}, false, 0, 0}, [](auto& b) { b[60] = 2; }, range},
        {"holder cid without holder", RoomState{room(1), 1, 0, 1, {}, false, 0, 0}, [](auto& b) { b[64] = 1; }, range},
        {"room state mode 0", RoomState{room(1), 1, 0, 1, {}, false, 0, 0}, [](auto& b) { b[33] = 0; }, range},
        {"end reason 4", FloorEnded{room(1), 1, EndReason::released}, [](auto& b) { b[41] = 4; }, range},
        {"queue position 0", FloorQueued{room(1), 1, 1, 1}, [](auto& b) { b[46] = 0; }, range},
        {"queue position 17", FloorQueued{room(1), 1, 1, 1}, [](auto& b) { b[46] = 17; }, range},
        {"n = 0", sample_commit(1, 0, 48), [](auto& b) { b[137] = 0; }, range},
        {"n = 129", sample_commit(1, 0, 48), [](auto& b) { b[137] = 129; }, range},
        {"admin 2", sample_commit(1, 0, 48), [](auto& b) { b[138 + 66] = 2; }, range},
        {"c != n", sample_commit(1, 0, 48), [c_at](auto& b) { b[c_at] = 2; }, range},
        {"r = 257", sample_commit(1, 0, 48), [c_at](auto& b) { b[c_at - 2] = 1; b[c_at - 1] = 1; }, range},
        {"d = 47", sample_commit(1, 0, 48), [d_at](auto& b) { b[d_at + 1] = 47; }, range},
        {"d = 8193", sample_commit(1, 0, 48), [d_at](auto& b) { b[d_at] = 0x20; b[d_at + 1] = 0x01; }, range},
        {"commit missing its signature byte", sample_commit(1, 0, 48), [](auto& b) { b.pop_back(); }, eof},
        {"commit trailing byte", sample_commit(1, 0, 48), [](auto& b) { b.push_back(0); }, trailing},
        {"commit cut inside the roster", sample_commit(3, 0, 48), [](auto& b) { b.resize(150); }, eof},
        {"profile m = 257", sample_profile(0), [](auto& b) { b[63] = 1; b[64] = 1; b.resize(81 + 257); }, range},
        {"profile trailing byte", sample_profile(1), [](auto& b) { b.push_back(0); }, trailing},
        {"type 0", LeaveRoom{room(1)}, [](auto& b) { b[0] = 0; }, "unknown control message type"},
        {"type 6", LeaveRoom{room(1)}, [](auto& b) { b[0] = 6; }, "unknown control message type"},
        {"type 22", LeaveRoom{room(1)}, [](auto& b) { b[0] = 22; }, "unknown control message type"},
        {"type 0xFE", LeaveRoom{room(1)}, [](auto& b) { b[0] = 0xFE; }, "unknown control message type"},
        {"type byte only", LeaveRoom{room(1)}, [](auto& b) { b.resize(1); }, eof},
    };
    for (const Row& row : rows) {
        // The base is encoded anew for each row, so a patch touches only its own bytes.
        auto bytes = encoded(row.base);
        row.patch(bytes);
        const auto r = decode_control(bytes);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error(), ProtocolError::invalid_wire(row.error)) << row.name << ": " << to_string(r.error());
    }
    // Empty input has not even a type byte. Only the refusal is checked, not its text.
    EXPECT_FALSE(decode_control({}));
}

// The two lists together name the twelve types of the round-trip test, six on each side. A new
// type belongs in one of them, or its direction goes unchecked.
TEST(ControlCodec, ServerOnlyTypes) {
    const std::vector<ControlType> server = {ControlType::RoomState,    ControlType::EpochConflictNotice,
                                             ControlType::FloorGranted, ControlType::FloorDenied,
                                             ControlType::FloorEnded,   ControlType::FloorQueued};
    const std::vector<ControlType> client = {ControlType::JoinRequest,  ControlType::Commit,
                                             ControlType::LeaveRoom,    ControlType::FloorRequest,
                                             ControlType::FloorRelease, ControlType::ProfileUpdate};
    for (const auto t : server) EXPECT_TRUE(server_only(t)) << static_cast<int>(t);
    for (const auto t : client) EXPECT_FALSE(server_only(t)) << static_cast<int>(t);
}

}  // namespace
}  // namespace mirantel
