// Control messages from a client: the input is a run of Control plaintexts (each preceded by a
// one-byte length) fed to one session's reassembly; every complete message is decoded, and a
// decoded message must encode back to the same bytes. Reassembly never holds more than its bound.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "proto/control.h"
#include "proto/fragment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mirantel;
    Reassembly reassembly;
    std::int64_t now = 0;
    std::size_t at = 0;
    while (at < size) {
        // Length 255 stands for a full fragment of 1107 bytes made of the bytes that follow.
        std::size_t len = data[at++];
        if (len == 255) len = fragment_header_len + fragment_data_max;
        if (len > size - at) len = size - at;
        const std::span<const std::uint8_t> plaintext(data + at, len);
        at += len;
        now += 1'000'000;
        const Reassembled complete = reassembly.take(plaintext, now);
        if (reassembly.partial_count() > max_partial_messages) std::abort();
        if (complete.kind != Reassembled::Kind::message) continue;
        const auto message = decode_control(complete.message);
        if (!message) continue;
        const auto again = encode_control(*message);
        if (!again || !std::equal(again->begin(), again->end(), complete.message.begin(), complete.message.end())) {
            std::abort();
        }
    }
    if (reassembly.held_bytes() > max_partial_messages * (max_control_len + 2048) + max_control_len) std::abort();
    return 0;
}
