// The TLS fallback's frame cutter: the received plaintext cut as one stream and again as it
// arrives in pieces (the transport sees TLS records of any size) gives the same frames and stops
// at the same invalid length; every frame lies inside the stream and within the frame limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "server/tcp_connection.h"
#include "server/tcp_frame.h"

namespace {

using mirantel::ByteQueue;
using mirantel::CutFrame;
using mirantel::FrameCut;

struct Cut {
    std::vector<std::vector<std::uint8_t>> frames;
    bool invalid = false;
};

void check(bool ok) {
    if (!ok) std::abort();
}

// Takes every whole frame the queue holds, as the transport does after each record.
void cut_all(ByteQueue& queue, Cut& cut) {
    for (;;) {
        const auto unread = queue.unread();
        const CutFrame frame = mirantel::cut_frame(unread);
        if (frame.status == FrameCut::partial) break;
        if (frame.status == FrameCut::invalid) {
            cut.invalid = true;
            break;
        }
        check(!frame.packet.empty() && frame.packet.size() <= mirantel::tcp_max_frame);
        check(frame.size == mirantel::tcp_frame_header + frame.packet.size() && frame.size <= unread.size());
        check(frame.packet.data() == unread.data() + mirantel::tcp_frame_header);
        cut.frames.emplace_back(frame.packet.begin(), frame.packet.end());
        queue.consumed += frame.size;
    }
    queue.compact(mirantel::tcp_rx_compact_at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the piece sizes (1..256 bytes, alternating); the rest is the stream.
    const std::size_t piece[2] = {std::size_t{data[0]} + 1, std::size_t{data[1]} + 1};
    const std::span<const std::uint8_t> stream(data + 2, size - 2);

    ByteQueue whole_queue;
    Cut whole;
    whole_queue.append(stream);
    cut_all(whole_queue, whole);

    ByteQueue pieces_queue;
    Cut pieces;
    for (std::size_t at = 0, i = 0; at < stream.size() && !pieces.invalid; ++i) {
        const std::size_t n = std::min(piece[i % 2], stream.size() - at);
        pieces_queue.append(stream.subspan(at, n));
        at += n;
        cut_all(pieces_queue, pieces);
    }

    check(whole.frames == pieces.frames);
    check(whole.invalid == pieces.invalid);
    if (!whole.invalid) {
        // What is left is the start of a frame still to come.
        check(whole_queue.pending() == pieces_queue.pending());
        check(mirantel::cut_frame(whole_queue.unread()).status == FrameCut::partial);
    }
    return 0;
}
