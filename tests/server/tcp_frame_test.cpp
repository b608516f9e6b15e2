// Cutting frames off the TLS fallback's received plaintext.
#include "server/tcp_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace mirantel {
namespace {

// Turns int literals into bytes, so callers need no casts, and appends filler bytes of 0xAB for
// bodies whose content does not matter.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values, std::size_t filler = 0) {
    std::vector<std::uint8_t> b;
    for (const int v : values) b.push_back(static_cast<std::uint8_t>(v));
    b.resize(b.size() + filler, 0xAB);
    return b;
}

TEST(CutFrame, LengthDecidesBetweenFramePartialAndInvalid) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stream;
        FrameCut status;
        std::size_t packet_len;
    };
    // The length is two bytes, high byte first: 0x05 0x01 is 5 * 256 + 1 = 1281, one above the
    // largest packet. A bad length is invalid at once, while a short body is only partial.
    const Case cases[] = {
        {"empty", {}, FrameCut::partial, 0},
        {"one length byte", bytes_of({0}), FrameCut::partial, 0},
        {"length 0", bytes_of({0, 0}, 30), FrameCut::invalid, 0},
        {"length 1281, judged on its header alone", bytes_of({0x05, 0x01}), FrameCut::invalid, 0},
        {"length 65535", bytes_of({0xFF, 0xFF}, 10), FrameCut::invalid, 0},
        {"one byte short", bytes_of({0, 26}, 25), FrameCut::partial, 0},
        {"exactly one frame", bytes_of({0, 26}, 26), FrameCut::frame, 26},
        {"the largest frame", bytes_of({0x05, 0x00}, 1280), FrameCut::frame, 1280},
        {"a frame and more", bytes_of({0, 1, 4, 0, 9}), FrameCut::frame, 1},
    };
    for (const auto& c : cases) {
        const CutFrame cut = cut_frame(c.stream);
        EXPECT_EQ(cut.status, c.status) << c.name;
        EXPECT_EQ(cut.packet.size(), c.packet_len) << c.name;
        // The packet is a view into the stream right after the header, and size covers header and
        // packet, so it is the offset of the next frame.
        if (cut.status == FrameCut::frame) {
            EXPECT_EQ(cut.packet.data(), c.stream.data() + tcp_frame_header) << c.name;
            EXPECT_EQ(cut.size, tcp_frame_header + c.packet_len) << c.name;
        }
    }
}

TEST(CutFrame, BackToBackFramesAreCutOneAfterTheOther) {
    // Eight bytes: a frame of 4 (length 2), a frame of 3 (length 1) and one stray byte.
    const auto stream = bytes_of({0, 2, 7, 8, 0, 1, 9, 0});
    const CutFrame first = cut_frame(stream);
    ASSERT_EQ(first.status, FrameCut::frame);
    EXPECT_EQ(std::vector<std::uint8_t>(first.packet.begin(), first.packet.end()), (std::vector<std::uint8_t>{7, 8}));
    const CutFrame second = cut_frame(std::span(stream).subspan(first.size));
    ASSERT_EQ(second.status, FrameCut::frame);
    EXPECT_EQ(second.packet[0], 9);
    // Offset 4 + 3 = 7 leaves one byte, half a length field.
    EXPECT_EQ(cut_frame(std::span(stream).subspan(first.size + second.size)).status, FrameCut::partial);
}

}  // namespace
}  // namespace mirantel
